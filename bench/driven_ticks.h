#pragma once

// Reveal timers the benchmark fires by hand: while a DrivenTicks lives, every reveal made
// without its own timer gets one of its timers, and fire() runs one tick of each that runs.

#include "message_views/streaming_text_reveal.h"

#include <functional>
#include <memory>
#include <vector>

struct DrivenTicks {
    struct Timer final : korvel::RevealTimer {
        explicit Timer(DrivenTicks* owner) : owner_(owner) { owner_->timers.push_back(this); }
        ~Timer() override { std::erase(owner_->timers, this); }
        void start(int, std::function<void()> onTick) override
        {
            tick_ = std::move(onTick);
            active_ = true;
        }
        void stop() override { active_ = false; }
        bool isActive() const override { return active_; }
        void fire()
        {
            if (active_ && tick_)
                tick_();
        }

    private:
        DrivenTicks* owner_;
        std::function<void()> tick_;
        bool active_ = false;
    };

    DrivenTicks()
    {
        korvel::StreamingTextReveal::setDefaultTimerFactory([this] { return std::make_unique<Timer>(this); });
    }
    ~DrivenTicks() { korvel::StreamingTextReveal::setDefaultTimerFactory({}); }
    void fire()
    {
        const std::vector<Timer*> now = timers;
        for (Timer* timer : now)
            timer->fire();
    }
    std::vector<Timer*> timers;
};
