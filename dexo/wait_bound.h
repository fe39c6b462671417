// The end of one wait for the core, in real time on the monotonic clock, and the one step of
// every loop that waits on the core's socket. The end is fixed once, when the wait starts; each
// pass of a loop takes a step, which asks the end first and only then looks at the socket, so
// that a core that keeps sending, slowly or as fast as the socket takes it, runs out as a silent
// one does.
#pragma once

namespace WYN {

class WaitBound {
  public:
    // Longest single poll of a wait: a wait without an end still comes round this often.
    static constexpr int poll_step_ms = 50;

    // The monotonic clock in milliseconds.
    static long now_ms();
    // The end seconds from now on the monotonic clock in milliseconds; 0 (no end) for 0 or less.
    static long end_after(int seconds);
    // The earlier of two ends in milliseconds of the monotonic clock; 0 is no end, so the other.
    static long earlier(long a_ms, long b_ms);

    // A wait that ends at end_ms of the monotonic clock in milliseconds; 0 or less: no end.
    explicit WaitBound(long end_ms = 0) : end_ms_(end_ms > 0 ? end_ms : 0) {}

    // The end in milliseconds of the monotonic clock; 0: none.
    long end_ms() const { return end_ms_; }
    // The end has come.
    bool ended() const;
    // What the next poll may wait: the lesser of 50 ms and the time left (0 once ended).
    int poll_ms() const;

    // What one step of a wait found.
    enum class Step {
        ready,    // the descriptor shows an event asked for
        again,    // a poll passed without one (or a signal came): take the next step
        ran_out,  // the end has come; the descriptor was not looked at
        failed,   // the descriptor failed (an error or a hang-up without an event asked for)
    };
    // One step, taken at the top of every pass of a loop: asks the end first, then polls fd for
    // events for at most poll_ms(). A loop that has not yet found its descriptor blocked (the
    // first try of a read or a write) passes blocked false: the step then only asks the end and
    // says ready, so that a socket that has room or data costs no poll. revents, when given,
    // gets what the poll saw.
    Step step(int fd, short events, bool blocked = true, short* revents = nullptr) const;

  private:
    long end_ms_ = 0;  // 0: none
};

}  // namespace WYN
