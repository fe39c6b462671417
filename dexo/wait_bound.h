// The end of one wait for the core, in real time on the monotonic clock. It is made once, when
// the wait starts, and every pass of the wait's loop asks it whether the wait has run out and
// how long it may poll, so that a core that keeps sending, slowly, runs out as a silent one does.
#pragma once

namespace WYN {

class WaitBound {
  public:
    // Longest single poll of a wait: a wait without an end still comes round this often.
    static constexpr int poll_step_ms = 50;

    // The monotonic clock in milliseconds.
    static long now_ms();

    // A wait that starts now and ends timeout_seconds later (0 or less: no end of its own), or
    // at end_ms of the monotonic clock when that comes first (0: no such end).
    WaitBound(int timeout_seconds, long end_ms);

    // The end has come.
    bool ran_out() const;
    // What the next poll may wait: the lesser of 50 ms and the time left (0 once ran out).
    int poll_ms() const;

  private:
    long end_ms_ = 0;  // 0: none
};

}  // namespace WYN
