// "did you mean" hints for misspelled names (options, fields, variants).
#pragma once

#include <string>
#include <vector>

namespace sim {

// The candidate closest to `word` by edit distance, or "" when none is close enough to be a
// likely misspelling.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// " (did you mean \"x\"?)" or "".
template <typename List> std::string NearestHint(const std::string& word, const List& candidates)
{
    std::vector<std::string> c;
    for (const auto& k : candidates)
        c.emplace_back(k);
    std::string n = Nearest(word, c);
    return n.empty() ? std::string() : " (did you mean \"" + n + "\"?)";
}

} // namespace sim
