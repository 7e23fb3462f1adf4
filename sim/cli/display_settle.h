// The panel is written page by page, and the simulated controller reports
// each page transfer as a change. A picture is worth showing once the
// transfers have stopped: this waits until the panel has been still for
// SETTLE, then calls back once with the time of the last change.
#pragma once

#include <functional>

#include "clock.h"
#include "display_refresh.h"

namespace cli {

class DisplaySettle : public sim::TimedSource {
public:
    // Screens drawn closer together than one refresh show as one picture.
    static constexpr sim::cycles_t SETTLE = report::DISPLAY_REFRESH_GAP;

    DisplaySettle(sim::Clock& clock, std::function<void(sim::cycles_t)> settled);
    ~DisplaySettle() override;
    DisplaySettle(const DisplaySettle&) = delete;
    DisplaySettle& operator=(const DisplaySettle&) = delete;

    void changed(sim::cycles_t at);
    // A change still waiting when the run ends is shown now.
    void flush();

    void on_event(sim::cycles_t now) override;

private:
    sim::Clock& clock_;
    std::function<void(sim::cycles_t)> settled_;
    bool pending_ = false;
    sim::cycles_t last_ = 0;
};

}  // namespace cli
