/*
 * Scans both strings left to right, remembering just one star; a later mismatch makes that star
 * take one more byte and retries.
 */
#include "ksWildcards.h"

bool WildcardMatches(std::string_view Subject, std::string_view Pattern)
{
    // Greedy with one back-track point: linear in practice, O(n * m) at worst.
    size_t s = 0;
    size_t p = 0;
    size_t starPattern = std::string_view::npos;
    size_t starSubject = 0;
    while (s < Subject.size()) {
        if (p < Pattern.size() && (Pattern[p] == '?' || Pattern[p] == Subject[s])) {
            ++s;
            ++p;
        } else if (p < Pattern.size() && Pattern[p] == '*') {
            starPattern = p++;
            starSubject = s;
        } else if (starPattern != std::string_view::npos) {
            p = starPattern + 1;
            // With "aab" and "*ab", the mismatch at s=1 restarts from there and succeeds.
            s = ++starSubject;
        } else {
            return false;
        }
    }
    // Leftover stars match nothing, so "ab*" accepts "ab".
    while (p < Pattern.size() && Pattern[p] == '*') {
        ++p;
    }
    return p == Pattern.size();
}
