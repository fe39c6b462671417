// Test helper: holds the process-wide Logger's lock from a thread of its own until released.
// The thread logs a critical line, and the alert logger that this installs in the Logger waits
// inside queue_text, which the Logger runs under its lock.  That alert logger stays installed
// and afterwards drops what it is given.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/logger.h"
#include "framework/smtp_logger.h"

namespace WYN {

class LoggerLockHold {
  public:
    // Returns once the lock is held.
    LoggerLockHold() : gate_(std::make_shared<Gate>()) {
        Logger::instance()->set_alert_logger(new HoldingAlerts(gate_));
        std::shared_ptr<Gate> gate = gate_;
        thread_ = std::thread([gate] {
            log_named(nullptr, L_CRIT, "hold", "holding the Logger lock");
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->ended = true;
            gate->changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->changed.wait(lock, [this] { return gate_->held; });
    }
    ~LoggerLockHold() { release(20000); }
    LoggerLockHold(const LoggerLockHold&) = delete;
    LoggerLockHold& operator=(const LoggerLockHold&) = delete;

    // The thread that holds the lock.
    pthread_t holder() { return thread_.native_handle(); }

    // Lets the lock go; true when the holding thread has ended within timeout_ms.  A thread
    // that has not (it is stuck) is left behind.
    bool release(int timeout_ms) {
        if (!thread_.joinable()) {
            return released_;
        }
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->hold = false;
        gate_->changed.notify_all();
        released_ = gate_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                            [this] { return gate_->ended; });
        lock.unlock();
        if (released_) {
            thread_.join();
        } else {
            thread_.detach();
        }
        return released_;
    }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = true;
        bool held = false;
        bool ended = false;
    };

    class HoldingAlerts : public SmtpLogger {
      public:
        explicit HoldingAlerts(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        int queue_text(const std::string&) override {
            std::unique_lock<std::mutex> lock(gate_->mutex);
            gate_->held = true;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return !gate_->hold; });
            return 0;
        }

      private:
        std::shared_ptr<Gate> gate_;
    };

    std::shared_ptr<Gate> gate_;
    std::thread thread_;
    bool released_ = false;
};

}  // namespace WYN
