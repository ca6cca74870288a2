/*
 * Checks the updater core through its C entry points: the update check, the digest check of a
 * downloaded file, and loading and saving the settings record. A test writes renewcore.ini, the
 * feed and, where needed, package.ini into the store folder or serves the feed over HTTP, runs the
 * check on four offer records, then compares what the records hold. Verification relies on the
 * digests that the latest check took from the feed, so a check has to come before it. The settings
 * tests go through the file itself, comparing raw bytes and its mode.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "ksHttpTestServer.h"
#include "ksQtTestSupport.h"
#include "ksRenewerTestSupport.h"
#include "ksTempFolder.h"
#include "renewcore.h"

namespace {

class RenewCoreTest : public TKsQtTest {};

// The index in Kinds is the argument position of the check: 0 SameLineBeta, 1 SameLineStable, 2
// NewLineBeta, 3 NewLineStable. The expected strings of the tests rest on this order.
struct TOffers {
    TKsUpdateOffer Kinds[4];

    // Starting from 0xFF makes a byte that the check leaves unwritten visible: Offered would read
    // as set, and AllZero would fail.
    TOffers() { std::memset(Kinds, 0xFF, sizeof Kinds); }
    bool Check() { return ksbCheckForUpdates(&Kinds[0], &Kinds[1], &Kinds[2], &Kinds[3]); }
    // The kinds offered, as a string of their numbers in argument order ("0123").
    std::string Offered() const
    {
        // With only the two stable kinds on offer, the flags at 1 and 3 are set and the result is
        // "13".
        std::string kinds;
        for (int i = 0; i < 4; ++i) {
            if (Kinds[i].Offered != 0) {
                kinds += static_cast<char>('0' + i);
            }
        }
        return kinds;
    }
    bool AllZero() const
    {
        // Looks at the raw bytes rather than at the fields, so leftovers behind the end of a text
        // or in the reserved bytes count too.
        const auto* bytes = reinterpret_cast<const unsigned char*>(Kinds);
        for (size_t i = 0; i < sizeof Kinds; ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

std::vector<TFeedOffer> AllFourKinds()
{
    // The sections stand in another order than the records, so an offer has to be matched by its
    // section name and not by its position. The \xE9 is a single Latin-1 byte, and the last offer
    // has neither description nor digest.
    return {{"NewLineStable", "https://downloads.example/new.run", "Nouveau produit", std::string(64, 'a')},
            {"SameLineBeta", "https://downloads.example/beta.run", "B\xE9ta", std::string(64, 'b')},
            {"SameLineStable", "https://downloads.example/stable.run", "Stable", std::string(64, 'c')},
            {"NewLineBeta", "https://downloads.example/newbeta.run", "", ""}};
}

void SetBetaSetting(bool On)
{
    TKsUpdateSettings settings{};
    settings.DownloadBetas = On ? 1 : 0;
    // An ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded. It also requires the helper to return void.
    ASSERT_TRUE(ksbSaveUpdateSettings(&settings));
}

TEST_F(RenewCoreTest, OffersBetasOnlyWhenWantedOrInstalled)
{
    struct TCase {
        const char* Name;
        bool BetaSetting;
        int InstalledPackage; // -1: no package.ini, 0 stable, 1 beta
        const char* Offered;
    };
    const TCase cases[] = {
        {"stable user", false, 0, "13"},
        {"no settings, no package", false, -1, "13"},
        {"beta setting", true, 0, "0123"},
        {"beta installed", false, 1, "0123"},
    };
    // Published once for all the cases: the loop changes only the settings and package.ini.
    PublishFeed(FeedText(AllFourKinds()));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Saved in each round, off as well as on, because the settings file outlives the round and
        // "beta installed" must not inherit the beta setting of the case before it.
        SetBetaSetting(c.BetaSetting);
        ::unlink((StoreFolder() + "/package.ini").c_str());
        // For -1 nothing is installed, so package.ini stays removed and the check has no installed
        // kind to go by.
        if (c.InstalledPackage >= 0) {
            InstallPackage(c.InstalledPackage == 1);
        }
        TOffers offers;
        ASSERT_TRUE(offers.Check());
        EXPECT_EQ(offers.Offered(), c.Offered);
        EXPECT_EQ(FieldText(offers.Kinds[1].DownloadUrl), "https://downloads.example/stable.run");
        EXPECT_EQ(FieldText(offers.Kinds[1].Description), "Stable");
        // The bytes no field names are zero, whatever the record held before.
        for (const TKsUpdateOffer& offer : offers.Kinds) {
            for (uint8_t reserved : offer.Reserved) {
                EXPECT_EQ(reserved, 0);
            }
        }
    }
}

TEST_F(RenewCoreTest, FeedsThatAreNotFeedsFailTheCheckAndEmptyFeedsOfferNothing)
{
    struct TCase {
        const char* Name;
        const char* Config; // nullptr: no renewcore.ini
        const char* Feed;   // nullptr: no feed file
        bool Checked;
        const char* Offered;
    };
    // A text counts as a feed once it has a [Feed] section or a section of a known kind. Empty
    // text, an HTML page or unknown sections alone fail the check, while a lone [Feed] passes it
    // with nothing on offer. A known section with a blank Url is still an offer, here kind 3.
    const TCase cases[] = {
        {"no configuration", nullptr, "[Feed]\r\n", false, ""},
        {"no feed key", "[Updates]\r\n", "[Feed]\r\n", false, ""},
        {"missing feed file", "[Updates]\r\nFeed=feed.ini\r\n", nullptr, false, ""},
        {"empty feed", "[Updates]\r\nFeed=feed.ini\r\n", "", false, ""},
        {"an error page", "[Updates]\r\nFeed=feed.ini\r\n", "<html><body>502 Bad Gateway</body></html>", false, ""},
        {"unknown sections only", "[Updates]\r\nFeed=feed.ini\r\n", "[Other]\r\nUrl=https://x.example/\r\n", false, ""},
        {"nothing on offer", "[Updates]\r\nFeed=feed.ini\r\n", "[Feed]\r\n", true, ""},
        {"betas nobody wants", "[Updates]\r\nFeed=feed.ini\r\n", "[SameLineBeta]\r\nUrl=https://x.example/b\r\n", true,
         ""},
        {"an offer with a blank address", "[Updates]\r\nFeed=feed.ini\r\n", "[NewLineStable]\r\nUrl=\r\n", true, "3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ::unlink((StoreFolder() + "/renewcore.ini").c_str());
        ::unlink((StoreFolder() + "/feed.ini").c_str());
        // Both files were removed just before, so a null entry really means an absent file and not
        // the one of the previous case.
        if (c.Config != nullptr) {
            WriteTextFile(StoreFolder() + "/renewcore.ini", c.Config);
        }
        if (c.Feed != nullptr) {
            WriteTextFile(StoreFolder() + "/feed.ini", c.Feed);
        }
        TOffers offers;
        EXPECT_EQ(offers.Check(), c.Checked);
        EXPECT_EQ(offers.Offered(), c.Offered);
        // Holds for failed checks as well as for those that found nothing: the 0xFF bytes must
        // have been cleared in both.
        if (std::strlen(c.Offered) == 0) {
            EXPECT_TRUE(offers.AllZero());
        }
    }
    EXPECT_FALSE(ksbCheckForUpdates(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RenewCoreTest, ReadsAFeedServedOverHttpFrom127001Only)
{
    TKsHttpTestServer server;
    server.Serve("/feed.ini", FeedText(AllFourKinds()));
    ConfigureFeed(server.Url("/feed.ini"));
    TOffers offers;
    ASSERT_TRUE(offers.Check());
    EXPECT_EQ(offers.Offered(), "13");

    ConfigureFeed(server.Url("/missing.ini"));
    EXPECT_FALSE(TOffers().Check());

    // The same server under another name is not a local mirror.
    ConfigureFeed("http://localhost:" + std::to_string(server.Port()) + "/feed.ini");
    EXPECT_FALSE(TOffers().Check());
    // The one request is that of the first check. The localhost address was refused before any
    // request went out, otherwise this count would be 2.
    EXPECT_EQ(server.Requests("/feed.ini"), 1);
}

TEST_F(RenewCoreTest, DescriptionsKeepTheirLinesAndEveryFieldFitsItsRecord)
{
    // 26 characters of prefix and 200 of filler make 226, more than the address field can take.
    const std::string longAddress = "https://downloads.example/" + std::string(200, 'u');
    PublishFeed(FeedText({{"SameLineStable", "https://downloads.example/a.run", "Ligne 1\\nLigne 2 \\\\ fin \\t", ""},
                          {"NewLineStable", longAddress, std::string(600, 'd'), std::string(64, 'e')}}));
    TOffers offers;
    ASSERT_TRUE(offers.Check());
    EXPECT_EQ(FieldText(offers.Kinds[1].Description), "Ligne 1\r\nLigne 2 \\ fin \\t");
    EXPECT_EQ(FieldText(offers.Kinds[3].Description), std::string(511, 'd'));
    // 127 characters remain: the prefix of 26 and 101 of the filler.
    EXPECT_EQ(FieldText(offers.Kinds[3].DownloadUrl), longAddress.substr(0, 127));
}

TEST_F(RenewCoreTest, VerifiesADownloadAgainstTheDigestOfItsOffer)
{
    TKsTempFolder files;
    const std::string installer = "#!/bin/sh\necho install\n";
    WriteTextFile(files.File("good"), installer);
    // One trailing space is the whole difference, enough to change the digest.
    WriteTextFile(files.File("bad"), installer + " ");
    const std::string longAddress = "https://downloads.example/" + std::string(200, 'u');
    // The feed announces this digest in upper case, so the comparison must not depend on the case
    // of the hex digits.
    std::string upper = Sha256Text(installer);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    PublishFeed(FeedText({{"SameLineStable", "https://downloads.example/a.run", "", upper},
                          {"NewLineStable", "https://downloads.example/nodigest.run", "", ""},
                          {"SameLineBeta", "https://downloads.example/beta.run", "", Sha256Text(installer)},
                          {"NewLineBeta", longAddress, "", Sha256Text(installer)}}));
    // Without betas the check would leave Kinds[2] empty, and the case of the cut address below
    // needs its text.
    SetBetaSetting(true);
    // A malformed digest in an unknown section must not make the check fail.
    WriteTextFile(StoreFolder() + "/feed.ini", ReadTextFile(StoreFolder() + "/feed.ini") + "[Other]\r\nSHA256=zz\r\n");
    TOffers offers;
    ASSERT_TRUE(offers.Check());

    struct TCase {
        const char* Name;
        std::string Url;
        std::string File;
        bool Verified;
    };
    // The cut address is the first 127 characters of the fourth offer's address. The digest
    // belongs to the full address, so the short one is refused although the file's content
    // matches.
    const TCase cases[] = {
        {"the offered file", "https://downloads.example/a.run", files.File("good"), true},
        {"another file", "https://downloads.example/a.run", files.File("bad"), false},
        {"a missing file", "https://downloads.example/a.run", files.File("missing"), false},
        {"an offer without a digest", "https://downloads.example/nodigest.run", files.File("good"), false},
        {"an address nobody offered", "https://downloads.example/other.run", files.File("good"), false},
        {"an address cut to fit", FieldText(offers.Kinds[2].DownloadUrl), files.File("good"), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ksbVerifyDownload(c.Url.c_str(), c.File.c_str()), c.Verified);
    }
    EXPECT_FALSE(ksbVerifyDownload(nullptr, files.File("good").c_str()));

    // A later check that no longer offers it forgets its digest.
    PublishFeed(FeedText({}));
    ASSERT_TRUE(TOffers().Check());
    EXPECT_FALSE(ksbVerifyDownload("https://downloads.example/a.run", files.File("good").c_str()));
}

TEST_F(RenewCoreTest, SettingsKeepAllTheirBytes)
{
    TKsUpdateSettings settings;
    std::memset(&settings, 0xAB, sizeof settings);
    // No settings file exists yet: loading still succeeds and clears the whole record, including
    // the 0xAB put there before.
    ASSERT_TRUE(ksbLoadUpdateSettings(&settings));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&settings), sizeof settings), std::string(129, '\0'));

    for (size_t i = 0; i < sizeof settings; ++i) {
        // The pattern gives each of the 129 bytes a different value, so a shifted or swapped byte
        // shows. Byte 73 becomes 512, cut to 0, so a copy that stops at a zero byte would be
        // noticed.
        reinterpret_cast<unsigned char*>(&settings)[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    ASSERT_TRUE(ksbSaveUpdateSettings(&settings));
    struct stat info {};
    ASSERT_EQ(::stat(SettingsFileName().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The file is the plain image of the record, with nothing before or after it.
    EXPECT_EQ(ReadTextFile(SettingsFileName()), std::string(reinterpret_cast<const char*>(&settings), sizeof settings));
    TKsUpdateSettings loaded{};
    ASSERT_TRUE(ksbLoadUpdateSettings(&loaded));
    EXPECT_EQ(std::memcmp(&loaded, &settings, sizeof settings), 0);
}

TEST_F(RenewCoreTest, SettingsThatCannotBeReadOrWrittenAreRefused)
{
    TKsUpdateSettings before;
    std::memset(&before, 0x5A, sizeof before);

    // A file of another size is not a settings record: it is neither taken nor replaced blindly.
    WriteTextFile(SettingsFileName(), std::string(128, '\1'));
    // Loaded over a known pattern, to show that a refused load leaves the caller's record as it
    // was.
    TKsUpdateSettings settings = before;
    EXPECT_FALSE(ksbLoadUpdateSettings(&settings));
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
    EXPECT_FALSE(ksbLoadUpdateSettings(nullptr));
    EXPECT_FALSE(ksbSaveUpdateSettings(nullptr));

    // The settings' place is taken by a folder: nothing can be read or written there.
    ::unlink(SettingsFileName().c_str());
    ASSERT_EQ(::mkdir(SettingsFileName().c_str(), 0700), 0);
    // Its survival shows that a refused save does not clear away what stands in its place.
    WriteTextFile(SettingsFileName() + "/keep", "x");
    EXPECT_FALSE(ksbLoadUpdateSettings(&settings));
    EXPECT_FALSE(ksbSaveUpdateSettings(&before));
    EXPECT_EQ(ReadTextFile(SettingsFileName() + "/keep"), "x");

    // The store's folder is a file.
    TKsTempFolder other;
    WriteTextFile(other.File("vault"), "not a folder");
    ::setenv("XDG_CONFIG_HOME", other.Path().c_str(), 1);
    EXPECT_FALSE(ksbSaveUpdateSettings(&before));
}

} // namespace
