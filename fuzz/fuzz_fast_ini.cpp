// Fuzzes the fast-ini reader with catalog export texts as an administrator could upload them:
// any bytes load without an error; the text saved from what was loaded, once loaded and saved
// again, is stable; every key reads back as it was written; the walk over the sections of
// each export kind visits only sections of that kind, each once, and reads every key type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ksBackupsExporter.h"
#include "ksFastIniSerializer.h"

namespace {

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

std::string Saved(TKsFastIniSerializer& Ini)
{
    TKsMemoryStream stream;
    Ini.SaveToStream(stream);
    return stream.AsString();
}

void Load(TKsFastIniSerializer& Ini, const std::string& Text)
{
    TKsMemoryStream stream(std::vector<uint8_t>(Text.begin(), Text.end()));
    Ini.LoadFromStream(stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    TKsFastIniSerializer ini;
    Load(ini, input);

    // Names stay sorted and distinct in any case.
    for (int32_t i = 1; i < ini.SectionCount(); ++i) {
        Check(CompareFastIniNames(ini.SectionName(i - 1), ini.SectionName(i)) < 0);
    }
    // Every section reads with the typed readers.
    for (int32_t i = 0; i < ini.SectionCount(); ++i) {
        Check(ini.OpenReadSection(i));
        (void)ini.ReadInteger("ID", 0);
        (void)ini.ReadBool("M", false);
        (void)ini.ReadString("", "");
        ini.CloseReadSection();
    }

    // The import's walk over each kind.
    TKsMemoryStream source(std::vector<uint8_t>(input.begin(), input.end()));
    TKsBackupSerializer export_(source);
    Check(export_.SectionCount() == ini.SectionCount());
    for (int kind = 0; kind <= 13; ++kind) {
        int64_t old = 0;
        int32_t visited = 0;
        if (export_.FirstSection(static_cast<uint8_t>(kind), old)) {
            do {
                uint8_t parsed = 0;
                int64_t parsedOld = 0;
                Check(TKsBackupSerializer::ParseSectionName(export_.SectionName(export_.ReadSectionIndex()), parsed,
                                                            parsedOld));
                Check(parsed == kind && parsedOld == old);
                (void)export_.ReadInt64("ID");
                (void)export_.ReadDate("MD");
                (void)export_.ReadExportInt64AsInteger("PfID");
                (void)export_.ReadExportBool("PV");
                ++visited;
                Check(visited <= export_.SectionCount());
            } while (export_.NextSection(old));
        }
        export_.CloseSection();
    }

    const std::string first = Saved(ini);
    TKsFastIniSerializer second;
    Load(second, first);
    Check(second.SectionCount() == ini.SectionCount());
    const std::string text = Saved(second);
    TKsFastIniSerializer third;
    Load(third, text);
    Check(Saved(third) == text);

    // What is written reads back unchanged, whatever the bytes (but line ends).
    std::string value = input.substr(0, 200);
    for (char& c : value) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    TKsFastIniSerializer written;
    Check(written.OpenWriteSection("K=1; O=1"));
    Check(written.WriteString("V", value));
    written.CloseWriteSection();
    TKsFastIniSerializer read;
    Load(read, Saved(written));
    Check(read.SectionCount() == 1 && read.OpenReadSection(0));
    Check(read.ReadString("V", "") == value);
    return 0;
}
