#pragma once
// Collects the lines one logger writes while it lives. Attach it before the code under test
// starts logging from other threads, and let it go after that code has ended.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tavirin::discovery::testing {

class LogCapture {
public:
    explicit LogCapture(std::shared_ptr<spdlog::logger> logger)
        : logger_(std::move(logger)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        std::erase(logger_->sinks(), sink_);
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, as "<level> <text>\n".
    std::string text() { return sink_->text(); }
    // Waits up to `timeout` until `part` occurs `times` times; how often it occurs by then.
    std::size_t wait_for(const std::string& part, std::size_t times,
                         std::chrono::milliseconds timeout) {
        return sink_->wait_for(part, times, timeout);
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return text_;
        }
        std::size_t wait_for(const std::string& part, std::size_t times,
                             std::chrono::milliseconds timeout) {
            std::unique_lock lock(mutex_);
            auto count = [&] {
                std::size_t n = 0;
                for (auto at = text_.find(part); at != std::string::npos;
                     at = text_.find(part, at + 1)) {
                    ++n;
                }
                return n;
            };
            written_.wait_for(lock, timeout, [&] { return count() >= times; });
            return count();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            text_.append(line.data(), line.size());
            written_.notify_all();
        }
        void flush_() override {}

    private:
        std::string text_;
        std::condition_variable written_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace tavirin::discovery::testing
