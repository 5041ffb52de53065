// The identity reply: pairs, model names, serial numbers, form factors, readiness and
// the root location of a hub without firmware.
#include "FakeUSBTree.h"
#include "ParserTestBed.h"
#include "qdrmapi/parsers/Parser_id.h"

namespace qdrm::test {
namespace {

using api::FirmwareType;
using api::parser::Parser_id;

constexpr const char* kFull = "mfr:quendarium,mode:main,hw:Velquor8S,hwid:0x0A,fw:1.79,bl:0.12,sn:SN1,group:H1,fc:un";

class IdParser : public ParserTestBed {
protected:
    // Each call makes a new parser tied to the hub that m_hub holds at that moment. A test that
    // replaces m_hub has to call this again, as an older parser still refers to the hub that is
    // gone.
    std::shared_ptr<Parser_id> Main() { return Make<Parser_id>(m_hub->GetDeviceData().m_id, FirmwareType::None); }
    std::shared_ptr<Parser_id> Proxy() {
        return Make<Parser_id>(m_hub->GetDeviceData().m_proxy_id, FirmwareType::ProxyBoard);
    }
    // Returns a copy, so a record taken before a parse does not show what that parse changed.
    api::data::id Record() { return *m_hub->GetData_id(); }
};

TEST_F(IdParser, FullReplyGivesAValidRecord) {
    auto parser = Main();
    // The lines around the pairs, an echo of the command and the closing OK, do not fail the
    // block.
    ASSERT_TRUE(parser->Parse(Lines{"id ", kFull, "OK"}));
    const auto record = Record();
    EXPECT_TRUE(record.IsValid());
    EXPECT_EQ(record.m_manufacturer, "quendarium");
    // The mode is kept as one letter: main gives 'm', and boot gives 'b' in the next test.
    EXPECT_EQ(record.m_operatingMode, 'm');
    EXPECT_EQ(record.m_boardID, 10u);
    EXPECT_EQ(record.m_bootloaderRevision, "0.12");
    EXPECT_EQ(record.m_serialNumber, "SN1");
    EXPECT_EQ(record.m_group, "H1");
    EXPECT_EQ(parser->m_command, "id");
}

TEST_F(IdParser, BadPairsFailTheLineButTheOthersAreApplied) {
    auto parser = Main();
    struct Case {
        const char* m_line;
        const char* m_logged;
    };
    // The bad pairs are one with a second colon, a number that needs 33 bits and a key without a
    // value. The firmware pair stands after each of them, so it is read only if the parser goes on
    // past the bad one. A null m_logged leaves the log unchecked for that row.
    for (const Case& c : {Case{"mfr:quendarium,sn:S,hw:A:B,fw:2.0", "Missing pair"},
                          Case{"mfr:quendarium,sn:S,hwid:0x1FFFFFFFF,fw:2.0", nullptr},
                          Case{"mfr:quendarium,sn:,fw:2.0", "Missing pair"}}) {
        m_log.Clear();
        EXPECT_FALSE(parser->Parse(Lines{c.m_line})) << c.m_line;
        EXPECT_EQ(Record().m_firmwareRevision, "2.0") << c.m_line;
        if (c.m_logged) { EXPECT_EQ(m_log.Matching(c.m_logged).size(), 1u) << c.m_line; }
        // Without this, the 2.0 of one row would still be there to satisfy the check of the next.
        m_hub->GetData_id()->m_firmwareRevision.clear();
    }
    EXPECT_EQ(Record().m_boardID, 0u) << "an unreadable hardware id is 0";
    EXPECT_FALSE(parser->Parse(Lines{"hw:Velquor8S"})) << "a reply begins with the maker";
    EXPECT_EQ(m_log.Matching("Invalid 'id' response").size(), 1u);
    // A key after a space is not known; an unknown mode changes nothing.
    m_log.Clear();
    // Unlike a broken pair, an unknown key is only logged and the reply still succeeds. The modes
    // apply in order: boot sets 'b', and the unknown one after it leaves that in place.
    EXPECT_TRUE(parser->Parse(Lines{"mfr:quendarium,hw:Velquor8S,sn:S, fw:3.0,mode:sleep,mode:boot,mode:other"}));
    EXPECT_EQ(m_log.Matching("Unhandled key:value pair in 'id' response ' fw:3.0'").size(), 1u);
    EXPECT_EQ(Record().m_operatingMode, 'b');
}

TEST_F(IdParser, ModelsTakeTheCatalogueNames) {
    auto parser = Main();
    struct Case {
        const char* m_hw;
        const char* m_model;
    };
    // Other spellings become the full catalogue name, and a text the catalogue does not know is
    // kept as it came. The lone byte E9 is not valid UTF-8: it is read as Latin-1, written as the
    // UTF-8 pair C3 A9 and marked as corrupted.
    for (const Case& c : {Case{"VQ15S", "Velquor15S"}, Case{"Z16 Thunderbolt", "Brisolt2-16"},
                          Case{"MW4", "Marwen-C4"}, Case{"RV3-C10", "Brisolt3-C10"}, Case{"RV3C10", "Brisolt3-C10"},
                          Case{"Prototype X", "Prototype X"}, Case{"caf\xE9", "<corrupted value 'caf\xC3\xA9'>"}}) {
        ASSERT_TRUE(parser->Parse(Lines{std::string("mfr:quendarium,mode:main,sn:S,hw:") + c.m_hw}));
        EXPECT_EQ(Record().m_model, c.m_model) << c.m_hw;
    }
}

TEST_F(IdParser, FormFactorDefaultsAndPowerDeliveryFromIt) {
    struct Case {
        std::string m_pairs;
        bool m_proxy;
        const char* m_formFactor;
    };
    // A reported fc wins over any default. Without one, the proxy board gets mc, and a main board
    // gets ps or un depending on its model.
    for (const Case& c : {Case{"hw:Velquor8S", false, "un"}, Case{"hw:Velquor8S", true, "mc"},
                          Case{"hw:Calvorn 4", false, "ps"}, Case{"hw:Marwen-4", false, "ps"},
                          Case{"hw:Marwen-C4", false, "ps"}, Case{"hw:Velquor8S,fc:db", false, "db"}}) {
        // A new hub for each row keeps the form factor and power delivery version of the row
        // before out of the checks. The parser is made after it, since it is tied to the hub.
        m_hub = std::make_unique<TestLocalDevice>(
            common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/dev/pts/91"));
        auto parser = c.m_proxy ? Proxy() : Main();
        ASSERT_TRUE(parser->Parse(Lines{"mfr:quendarium,mode:main,sn:S," + c.m_pairs}));
        const auto record = c.m_proxy ? *m_hub->GetData_proxy_id() : Record();
        EXPECT_EQ(record.m_formFactor, c.m_formFactor) << c.m_pairs;
        EXPECT_EQ(m_hub->GetData_bd()->m_powerDeliveryVersion, 0) << "only a reported ps sets it";
    }
    // The hub is still that of the last row, where the version was just seen to be 0, so the 2
    // comes from this reply.
    ASSERT_TRUE(Main()->Parse(Lines{"mfr:quendarium,mode:main,hw:Z,sn:S,fc:ps"}));
    EXPECT_EQ(m_hub->GetData_bd()->m_powerDeliveryVersion, 2);
}

// A whole reply that leaves the identity unusable (a garbled one that lost its pairs)
// fails as an unreadable one does: the hub is asked again, never known by it. A main
// board's line without its serial number is cut: nothing of it is taken, also over an
// identity read before.
TEST_F(IdParser, ReadinessNeedsModeAndForTheMainBoardASerialNumber) {
    auto main = Main();
    EXPECT_FALSE(main->Parse(Lines{"mfr:quendarium,hw:Velquor8S,sn:SN1"}));
    EXPECT_FALSE(Record().m_valid) << "no operating mode";
    EXPECT_FALSE(main->m_parsedOK.load()) << "asked again";
    EXPECT_EQ(m_log.Matching("HardwareInfo invalid after parse").size(), 1u);
    ASSERT_TRUE(main->Parse(Lines{"mfr:quendarium,mode:main,hw:Velquor8S,fw:1.79,sn:SN1"}));
    EXPECT_TRUE(Record().IsValid());
    // The first text ends in 1.7, which looks like a whole revision and would replace 1.79 if it
    // were applied. Only the missing serial number shows the cut. A serial number key with an
    // empty value is another case: there the other pairs are still applied, as in the test of bad
    // pairs.
    for (const char* cut : {"mfr:quendarium,mode:main,hw:Velquor8S,fw:1.7", "mfr:quendarium,mode:main,hw:Velq"}) {
        EXPECT_FALSE(main->Parse(Lines{cut})) << cut;
        // The flag and the record are separate: the reply counts as failed while the identity read
        // earlier stays valid.
        EXPECT_FALSE(main->m_parsedOK.load()) << cut;
        EXPECT_EQ(Record().m_model + " " + Record().m_firmwareRevision, "Velquor8S 1.79") << cut;
        EXPECT_TRUE(Record().IsValid()) << cut;
    }

    m_hub = std::make_unique<TestLocalDevice>(
        common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/dev/pts/91"));
    EXPECT_FALSE(Main()->Parse(Lines{"mfr:quendarium,mode:main,hw:Velquor8S"}));
    EXPECT_FALSE(Record().m_valid) << "a main board without a serial number";
    auto proxy = Proxy();
    // The proxy board reports no serial number here and is valid all the same, in a record of its
    // own beside the main board's unusable one.
    ASSERT_TRUE(proxy->Parse(Lines{"mfr:quendarium,mode:main,hw:Velquor8S Proxy"}));
    EXPECT_TRUE(m_hub->GetData_proxy_id()->IsValid());
}

TEST_F(IdParser, LeadingLinesByBoard) {
    auto main = Main();
    auto proxy = Proxy();
    auto display = Make<Parser_id>(m_hub->GetDeviceData().m_display_id, FirmwareType::DisplayBoard);
    EXPECT_EQ(proxy->m_command, "proxy id");
    for (const char* line : {">> id", "boot>> id"}) {
        EXPECT_TRUE(main->IsLeadingLine(line));
        EXPECT_TRUE(proxy->IsLeadingLine(line));
        EXPECT_TRUE(display->IsLeadingLine(line));
    }
    // The bootd prompt belongs to the display board, while the main board takes only the plain and
    // boot prompts seen above.
    EXPECT_FALSE(main->IsLeadingLine("bootd>> id"));
    EXPECT_TRUE(display->IsLeadingLine("bootd>> id"));
    EXPECT_FALSE(main->IsLeadingLine(">> proxy id"));
    EXPECT_TRUE(proxy->IsLeadingLine(">> proxy id"));
    // The whole line has to match: one trailing space is enough to refuse it.
    EXPECT_FALSE(main->IsLeadingLine(">> id "));
}

class IdParserWithSerial : public IdParser {
protected:
    // The base class has already made a hub without a serial number. It is replaced here, before a
    // test makes a parser, because the number has to be in the descriptor when the hub is built.
    IdParserWithSerial() : IdParser() {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, "/dev/pts/91");
        descriptor.SetSerialNumber("FROMUSB");
        m_hub = std::make_unique<TestLocalDevice>(descriptor);
    }
};

TEST_F(IdParserWithSerial, SerialNumberFromTheUSBTreeWins) {
    bool completed = false;
    auto parser = Main();
    // Set before Parse, which is what runs it. The flag is declared ahead of the parser and so
    // outlives the callback that refers to it.
    parser->SetCompletion([&] { completed = true; });
    // The reply carries SN1, so the check below shows that the descriptor's number replaces a
    // reported one and does not merely fill a gap.
    ASSERT_TRUE(parser->Parse(Lines{kFull}));
    EXPECT_EQ(Record().m_serialNumber, "FROMUSB");
    EXPECT_TRUE(completed);
}

// After the first two hex digits, each digit of a location is the port taken on one tier, and
// zeros fill the rest. Going up a tier clears the last digit that is not zero.
TEST(IdParserRoot, HubWithoutFirmwareFindsItsRootFromItsControlDevice) {
    ScopedUSBTree tree;
    const api::LocationID ftdiOnPort3 = 0x14130000, ftdiDeep = 0x14213000, ftdiOnPort9 = 0x14190000,
                          ftdiFirstTier = 0x14300000, hubChipPort5 = 0x14150000, hubChipPort2 = 0x14120000,
                          other = 0x14170000;
    for (const api::LocationID location : {ftdiOnPort3, ftdiDeep, ftdiOnPort9, ftdiFirstTier})
        tree->Add(location)->m_vidPid = {0x0403, 0x6015};
    for (const api::LocationID location : {hubChipPort5, hubChipPort2}) tree->Add(location)->m_vidPid = {0x2CD9, 0x0021};
    // Added without a vendor and product pair, to show that a device in the tree is not enough to
    // move the root.
    tree->Add(other);
    struct Case {
        api::LocationID m_control;
        api::LocationID m_root;
    };
    // An FTDI device on port 3 lies two tiers below the root: 0x14213000 loses its 3 and its 1 and
    // gives 0x14200000. 0x14300000 has only one tier to lose, so the result is invalid. A hub chip
    // on port 5 lies one tier below: 0x14150000 gives 0x14100000. On other ports, or when the
    // device is not in the tree, the location comes back unchanged.
    for (const Case& c : {Case{ftdiOnPort3, 0x14000000}, Case{ftdiFirstTier, api::InvalidLocationID},
                          Case{ftdiDeep, 0x14200000},
                          Case{ftdiOnPort9, ftdiOnPort9}, Case{hubChipPort5, 0x14100000},
                          Case{hubChipPort2, hubChipPort2}, Case{other, other}, Case{0x14180000, 0x14180000},
                          Case{api::InvalidLocationID, api::InvalidLocationID}})
        EXPECT_EQ(Parser_id::GetAbsentFirmwareRootLocationID(c.m_control, api::IUSBTreeLookup::Current().get()),
                  c.m_root)
            << std::hex << c.m_control;
}

}  // namespace
}  // namespace qdrm::test
