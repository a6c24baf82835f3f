#include "sim/Nearest.h"

#include <algorithm>

namespace sim {

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j)
            row[j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            size_t diag = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j) {
                size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
                diag = up;
            }
        }
        return row[b.size()];
    };
    // A name cut short ("delay" for "delay_us") is the likeliest slip of all.
    if (word.size() >= 3) {
        for (const std::string& c : candidates)
            if (c.size() > word.size() && c.rfind(word, 0) == 0)
                return c;
    }
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        size_t d = distance(word, c);
        if (best.empty() || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // More than a third of the word changed is not a typo.
    if (best.empty() || bestDistance == 0 || bestDistance > std::max<size_t>(2, word.size() / 3))
        return "";
    return best;
}

} // namespace sim
