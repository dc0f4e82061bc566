// Alternated pairs, shared by the benchmarks: a program measures its side and its peer one
// after the other, swapping the order on every pair, so that drift of a shared machine (other
// load, a warmer cache, a server that has been up longer) falls on both sides alike. Each pair
// gives one ratio; the figure is min, median and max of the ratios.
//
// VELMBENCH_SMOKE=1 asks for a smoke run: small sizes and few pairs, for CI, where the
// figures are printed but not judged. A program exits non-zero when it printed no figure or
// when one of its runs failed.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmbench {

inline bool Smoke() {
    const char* v = getenv("VELMBENCH_SMOKE");
    return v != nullptr && strcmp(v, "1") == 0;
}

// The number of pairs: real for figures, 3 for a smoke run.
inline int Pairs(int real) {
    return Smoke() ? 3 : real;
}

// CLOCK_MONOTONIC in seconds.
inline double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times of one side and its peer, pair by pair.
class PairedRatio {
public:
    PairedRatio(std::string name, std::string unit, std::string goal)
        : _name(std::move(name)), _unit(std::move(unit)), _goal(std::move(goal)) {}

    // Whether the side goes first in pair i (it alternates).
    static bool SideFirst(int i) { return i % 2 == 0; }

    void Add(double side, double peer) {
        _side.push_back(side);
        _peer.push_back(peer);
    }

    // Prints the figure; false (and nothing printed) without a valid pair.
    bool Print() const {
        std::vector<double> ratios;
        for (size_t i = 0; i < _side.size(); ++i)
            if (_peer[i] > 0 && _side[i] > 0) ratios.push_back(_side[i] / _peer[i]);
        if (ratios.empty() || ratios.size() != _side.size()) {
            fprintf(stderr, "%s: no valid pair\n", _name.c_str());
            return false;
        }
        printf("%s: %zu pairs, median %.3f vs %.3f %s; ratio min %.3f median %.3f max %.3f (goal %s)\n", _name.c_str(),
               ratios.size(), Median(_side), Median(_peer), _unit.c_str(),
               *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
               *std::max_element(ratios.begin(), ratios.end()), _goal.c_str());
        fflush(stdout);
        return true;
    }

private:
    std::string _name, _unit, _goal;
    std::vector<double> _side, _peer;
};

}  // namespace velmbench
