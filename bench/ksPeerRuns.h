#pragma once
// What the kernel's peers measure needs apart from the kernel: the two data sets every program
// is measured on, and restic run as a black box, a command line at a time.
//
// Data set A: six large files holding three quarters of its bytes (half random, half text-like)
// and the rest in files of 16 to about 500 KiB; data set B: files of 4 KiB in 100 folders (a tree
// of 10 x 10). Every 4 KiB of both carries a distinct 16-byte stamp, so that a program that
// deduplicates chunks finds nothing to share and all programs store the same amount. A fixed
// seed: the same scale gives the same bytes. Every failure raises std::runtime_error.

#include <cstdint>
#include <string>
#include <vector>

namespace ksdrive {

struct TKsPeerData {
    std::string A; // the folders of the data sets, each with a trailing "/"
    std::string B;
    int64_t AFiles = 0;
    int64_t ABytes = 0;
    int64_t BFiles = 0;
};

// Writes both data sets below Folder: at Scale 1, A of 2 GiB (about 2,000 medium files) and B
// of 100,000 files; Scale multiplies A's bytes and B's files (B keeps its 100 folders, with at
// least one file each).
TKsPeerData MakePeerData(const std::string& Folder, double Scale);

// The files below Folder and their bytes, links not followed.
void CountTree(const std::string& Folder, int64_t& Files, int64_t& Bytes);

// The median of Values (not empty).
double Median(std::vector<double> Values);

// restic with its repositories and its cache below Work, its output appended to Work's
// "restic.log"; the password a fixed one. Each timed call syncs the file systems first (dirty
// pages written, nothing dropped) and gives the wall seconds of the whole command.
class TKsRestic {
public:
    explicit TKsRestic(const std::string& Work);

    // restic's version line; "" when restic cannot be run.
    static std::string Version();
    // A new, empty repository at Repository (not timed).
    void Init(const std::string& Repository) const;
    double Backup(const std::string& Repository, const std::string& Folder) const;
    // The repository's latest snapshot into Target (restic puts it below Target at its full path).
    double Restore(const std::string& Repository, const std::string& Target) const;

private:
    double Run(const std::vector<std::string>& Arguments) const;

    std::string FWork;
    std::string FLog;
};

} // namespace ksdrive
