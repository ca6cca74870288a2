/*
 * Checks the messages for validators, their filters and backup programs over a socket pair, with
 * one thread playing both ends. List replies are written on the server end and read back on the
 * client end; requests are written raw by the client, and the server takes the command line off
 * before it calls the matching reader. The part tables supply complete requests, from which the
 * tests drop one key at a time to show that each is required. Their values also go past the width
 * of some fields, so the same requests show how a reader narrows what it gets.
 */
#include "ksValidatorRecords.h"

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksSocketPair.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Every key of a record, with a value, in the order of writing.
using TParts = std::vector<TKsMessagePart>;

// Class is larger than its field: 300 is 256 + 44, so 44 is read back. AlgoName has 40 characters,
// of which 31 are kept.
const TParts kValidatorParts = {{"ID", "1"},     {"Class", "300"},   {"AlgoName", std::string(40, 'a')},
                                {"IsWeak", "1"}, {"Behaviour", "2"}, {"BackupID", "4"},
                                {"RootID", "0"}};
const TParts kFilterParts = {
    {"ID", "1"}, {"ValidatorID", "2"}, {"FilterString", std::string(80, 'f')}, {"Criteria", "3"}};
// Options and ReturnCode lie above the largest signed 32-bit number, 2147483647, so reading them
// as signed would fail; 4294967295 is the largest unsigned one. The 600 characters of PathName are
// cut to 511.
const TParts kProgramParts = {{"ID", "1"},
                              {"BackupID", "2"},
                              {"PathName", std::string(600, 'p')},
                              {"Parameters", "-q"},
                              {"Options", "4000000000"},
                              {"Class", "1"},
                              {"ReturnCode", "4294967295"},
                              {"OrderID", "255"}};

// Copies the parts without the named one, in their old order, so that a request differs from the
// full one by that key alone.
TParts Without(const TParts& Parts, const std::string& Key)
{
    TParts result;
    for (const TKsMessagePart& part : Parts) {
        if (part.Name != Key) {
            result.push_back(part);
        }
    }
    return result;
}

} // namespace

TEST(ValidatorRecordsTest, RecordsRoundTripAsLists)
{
    TKsSocketPair pair = MakeSocketPair();
    // The text field is left empty here and filled by the copy below, as it is a character array.
    // The ID is 2^34, written in full as 17179869184.
    TKsValidatorStruct validator{int64_t{1} << 34, 7, "", true, 3, 9, 0};
    CopyToCharArray(validator.AlgoName, "Wildcards");
    TKsGatewayStack::WriteGetValidatorsListResponse(*pair.Server, {validator});
    // A list starts with its Count, and each key carries the index of its record, counted from 0.
    const std::string expected = "<Response>\nCount:1\nID[0]:17179869184\nClass[0]:7\nAlgoName[0]:Wildcards\n"
                                 "IsWeak[0]:1\nBehaviour[0]:3\nBackupID[0]:9\nRootID[0]:0\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);

    // Two records this time, and the second is checked, which shows that the reader follows the
    // index past 0.
    TKsGatewayStack::WriteGetValidatorsListResponse(*pair.Server, {validator, validator});
    TKsValidatorStructs validators;
    TKsGatewayStack::ReadGetValidatorsListResponse(*pair.Client, validators);
    ASSERT_EQ(validators.size(), 2u);
    EXPECT_EQ(+validators[1].ID, +validator.ID);
    EXPECT_STREQ(validators[1].AlgoName, "Wildcards");
    EXPECT_TRUE(validators[1].IsWeak);
    EXPECT_EQ(validators[1].Behaviour, 3);

    TKsValidatorFilterStruct filter{4, 5, "", 6};
    CopyToCharArray(filter.FilterString, "*.tmp; *.bak");
    TKsGatewayStack::WriteGetValidatorsFiltersListResponse(*pair.Server, {filter});
    TKsValidatorFilterStructs filters;
    TKsGatewayStack::ReadGetValidatorsFiltersListResponse(*pair.Client, filters);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_STREQ(filters[0].FilterString, "*.tmp; *.bak");
    EXPECT_EQ(filters[0].Criteria, 6);
    EXPECT_EQ(+filters[0].ValidatorID, 5);

    // Options has its highest bit set and must come back unsigned. The path and the parameters
    // hold backslashes, spaces and quotes, which have to survive the quoting on the wire.
    TKsBackupProgramStruct program{8, 9, "", "", 0x80000000u, 2, 4000000000u, 3};
    CopyToCharArray(program.PathName, "C:\\Program Files\\tool.exe");
    CopyToCharArray(program.Parameters, "/a \"b c\"");
    TKsGatewayStack::WriteGetBackupProgramsListResponse(*pair.Server, {program});
    TKsBackupProgramStructs programs;
    TKsGatewayStack::ReadGetBackupProgramsListResponse(*pair.Client, programs);
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_STREQ(programs[0].PathName, "C:\\Program Files\\tool.exe");
    EXPECT_STREQ(programs[0].Parameters, "/a \"b c\"");
    EXPECT_EQ(+programs[0].Options, 0x80000000u);
    EXPECT_EQ(+programs[0].ReturnCode, 4000000000u);
    EXPECT_EQ(programs[0].OrderID, 3);

    // programs still holds the record read before, so finding it empty shows that the reader
    // clears the list when the count is zero.
    TKsGatewayStack::WriteGetBackupProgramsListResponse(*pair.Server, {});
    TKsGatewayStack::ReadGetBackupProgramsListResponse(*pair.Client, programs);
    EXPECT_TRUE(programs.empty());
}

TEST(ValidatorRecordsTest, UpdateRequestsTruncateAndRequireEveryKey)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& s = *pair.Server;
    struct Case {
        std::string Command;
        TParts Parts;
        std::function<void()> ReadAndCheck;
    };
    // Each case joins a command and its full set of keys with a lambda that reads the request and
    // checks the result. The same lambda serves the requests with a missing key; there the reader
    // raises before the checks are reached.
    const Case cases[] = {
        {"UpdateValidator", kValidatorParts,
         [&] {
             TKsValidatorStruct read{};
             TKsGatewayStack::ReadUpdateValidatorRequest(s, read);
             EXPECT_EQ(read.Class, 44); // the low byte of 300
             EXPECT_EQ(std::string(read.AlgoName), std::string(31, 'a'));
             EXPECT_TRUE(read.IsWeak);
             EXPECT_EQ(+read.BackupID, 4);
         }},
        {"UpdateFilter", kFilterParts,
         [&] {
             TKsValidatorFilterStruct read{};
             TKsGatewayStack::ReadUpdateFilterRequest(s, read);
             EXPECT_EQ(std::string(read.FilterString), std::string(63, 'f'));
             EXPECT_EQ(read.Criteria, 3);
         }},
        {"UpdateBackupProgram", kProgramParts,
         [&] {
             TKsBackupProgramStruct read{};
             TKsGatewayStack::ReadUpdateBackupProgramRequest(s, read);
             EXPECT_EQ(std::string(read.PathName), std::string(511, 'p'));
             EXPECT_EQ(+read.Options, 4000000000u);
             EXPECT_EQ(+read.ReturnCode, 4294967295u);
             EXPECT_EQ(read.OrderID, 255);
         }},
    };
    for (const Case& c : cases) {
        WriteQueryParts(*pair.Client, c.Command, c.Parts);
        ReadQueryLine(s);
        c.ReadAndCheck();
        for (const TKsMessagePart& missing : c.Parts) {
            WriteQueryParts(*pair.Client, c.Command, Without(c.Parts, missing.Name));
            ReadQueryLine(s);
            // Caught by hand and not with EXPECT_THROW, because the text is checked too: it must
            // name the key that was left out, such as Class. If nothing is raised, FAIL ends the
            // whole test.
            try {
                c.ReadAndCheck();
                FAIL() << c.Command << " without " << missing.Name;
            } catch (const EKsPropertyNotExists& e) {
                EXPECT_EQ(std::string(e.what()),
                          Format("The requested property (\"%s\") does not exists.", missing.Name));
            }
        }
    }
}

TEST(ValidatorRecordsTest, IdentifierRequestsAndReplies)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& s = *pair.Server;
    using TReader = void (*)(TKsConnection&, int64_t&);
    // The key depends on what the command acts on: listing validators takes a BackupID, while
    // listing filters takes the ValidatorID they belong to. The readers share one signature, so
    // plain function pointers are enough.
    const std::tuple<const char*, const char*, TReader> cases[] = {
        {"GetValidatorsList", "BackupID", TKsGatewayStack::ReadGetValidatorsListRequest},
        {"DeleteValidator", "ValidatorID", TKsGatewayStack::ReadDeleteValidatorRequest},
        {"GetValidatorsFiltersList", "ValidatorID", TKsGatewayStack::ReadGetValidatorsFiltersListRequest},
        {"DeleteValidatorFilter", "FilterID", TKsGatewayStack::ReadDeleteValidatorFilterRequest},
        {"GetBackupProgramsList", "BackupID", TKsGatewayStack::ReadGetBackupProgramsListRequest},
        {"DeleteBackupProgram", "ProgramID", TKsGatewayStack::ReadDeleteBackupProgramRequest},
    };
    for (const auto& [command, key, reader] : cases) {
        WriteQueryParts(*pair.Client, command, {{key, "8589934592"}});
        ReadQueryLine(s);
        // 8589934592 is 2^33, so an identifier cut to 32 bits would stay at 0 and be noticed.
        int64_t id = 0;
        reader(s, id);
        EXPECT_EQ(id, int64_t{8589934592}) << command;
        // A part is present, but under another name: the reader must look for its own key and not
        // take the first value it finds.
        WriteQueryParts(*pair.Client, command, {{"Other", "1"}});
        ReadQueryLine(s);
        EXPECT_THROW(reader(s, id), EKsPropertyNotExists) << command;
    }
    // The three replies are read as one text. A validator and a filter are answered with
    // ValidatorID and FilterID, but a program with plain ID.
    TKsGatewayStack::WriteUpdateValidatorResponse(s, 1);
    TKsGatewayStack::WriteUpdateFilterResponse(s, 2);
    TKsGatewayStack::WriteUpdateBackupProgramResponse(s, int64_t{1} << 40);
    const std::string expected = "<Response>\nValidatorID:1\n\r\n\r\n<Response>\nFilterID:2\n\r\n\r\n"
                                 "<Response>\nID:1099511627776\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}
