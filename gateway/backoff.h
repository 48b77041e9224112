// Reconnect delays: exponential from `min` to `max`, jittered so that many
// readers (or gateways) that lost their peer at once do not retry in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace tavoro::gateway {

// The delay before retry number `attempt` (0 for the first retry): min * 2^attempt,
// at most max, then a random part of it between 75 % and 100 %, never below min.
// `unit` is a number in [0, 1).
inline std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds min,
                                              std::chrono::milliseconds max, double unit) {
    double base = static_cast<double>(min.count());
    for (int i = 0; i < attempt && base < static_cast<double>(max.count()); ++i) base *= 2;
    base = std::min(base, static_cast<double>(max.count()));
    const double jittered = base * (0.75 + 0.25 * unit);
    return std::chrono::milliseconds(
        std::max<long long>(min.count(), static_cast<long long>(jittered)));
}

class Backoff {
public:
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
        : m_min(min), m_max(max), m_random(std::random_device{}()) {}
    std::chrono::milliseconds next() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        return backoffDelay(m_attempt++, m_min, m_max, unit(m_random));
    }
    void reset() { m_attempt = 0; }

private:
    std::chrono::milliseconds m_min, m_max;
    int m_attempt = 0;
    std::mt19937 m_random;
};

}  // namespace tavoro::gateway
