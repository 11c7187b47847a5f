#include "net/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstring>

namespace pondix {
namespace {

std::string Hex(std::string_view Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Text;
  for (unsigned char C : Bytes) {
    if (!Text.empty()) Text += ' ';
    Text += Digits[C >> 4];
    Text += Digits[C & 15];
  }
  return Text;
}

std::string Bytes(std::initializer_list<int> Values) {
  std::string Out;
  for (int V : Values) Out.push_back(char(V));
  return Out;
}

TEST(Datagram, HelloOfCalmOwl) {
  std::string Hello = EncodeDatagramAt(dgHello, 7732, "calm-owl", 25569.5);
  EXPECT_EQ(Hex(Hello),
            "51 5A 34 4B 01 00 00 00 00 60 F8 D8 40 34 1E 08 63 61 6C 6D 2D 6F 77 6C");
  uint8_t Type = 0;
  double Clock = 0;
  uint16_t Port = 0;
  std::string Name;
  ASSERT_TRUE(DecodeDatagram(Hello.data(), Hello.size(), Type, Clock, Port, Name));
  EXPECT_EQ(Type, dgHello);
  EXPECT_EQ(Clock, 25569.5);
  EXPECT_EQ(Port, 7732);
  EXPECT_EQ(Name, "calm-owl");
}

TEST(Datagram, FreshClockAndNameLimits) {
  std::string Now = EncodeDatagram(dgBye, 1, "x");
  uint8_t Type;
  double Clock;
  uint16_t Port;
  std::string Name;
  ASSERT_TRUE(DecodeDatagram(Now.data(), Now.size(), Type, Clock, Port, Name));
  EXPECT_NEAR(Clock, NowUtc(), 5.0 / 86400);
  std::string Longest = EncodeDatagramAt(dgReply, 1, std::string(255, 'n'), 0);
  EXPECT_EQ(Longest.size(), 271u);
  ASSERT_TRUE(DecodeDatagram(Longest.data(), Longest.size(), Type, Clock, Port, Name));
  EXPECT_EQ(Name.size(), 255u);
  // A longer name is cut, so that what is sent is what the receiver compares.
  EXPECT_EQ(EncodeDatagramAt(dgHello, 1, std::string(300, 'n'), 0), Longest.replace(4, 1, 1, char(dgHello)));
}

TEST(Datagram, ValidityTable) {
  const std::string Good = EncodeDatagramAt(dgHello, 7732, "ab", 1.0);
  struct TCase {
    const char* What;
    std::string Data;
    bool Valid;
    std::string Name;
  };
  std::string OtherMagic = Good;
  OtherMagic[0] = 'R';
  std::string Type0 = Good, Type4 = Good;
  Type0[4] = 0;
  Type4[4] = 4;
  std::string LongLength = Good;
  LongLength[15] = 3;
  const TCase Cases[] = {
      {"good", Good, true, "ab"},
      {"empty name", EncodeDatagramAt(dgReply, 1, "", 0), true, ""},
      {"trailing bytes ignored", Good + "zz", true, "ab"},
      {"15 bytes", Good.substr(0, 15), false, ""},
      {"nothing", "", false, ""},
      {"other magic", OtherMagic, false, ""},
      {"type 0", Type0, false, ""},
      {"type 4", Type4, false, ""},
      {"name longer than the bytes", LongLength, false, ""},
  };
  for (const TCase& Case : Cases) {
    uint8_t Type = 0;
    double Clock = 0;
    uint16_t Port = 0;
    std::string Name = "stale";
    EXPECT_EQ(DecodeDatagram(Case.Data.data(), Case.Data.size(), Type, Clock, Port, Name), Case.Valid)
        << Case.What;
    EXPECT_EQ(Name, Case.Name) << Case.What;
  }
}

// How a peer of the older layout reads a datagram: header, name, and
// nothing after the name (its own decoder, written out apart from ours).
bool AsOlderPeerReads(std::string_view Bytes, uint32_t Magic, uint8_t& Type, uint16_t& Port,
                      std::string& Name) {
  const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
  if (Bytes.size() < 16 || GetU32(P) != Magic || P[4] < 1 || P[4] > 3 ||
      Bytes.size() < 16u + P[15])
    return false;
  Type = P[4];
  Port = GetU16(P + 13);
  Name.assign(Bytes.substr(16, P[15]));
  return true;
}

TEST(Datagram, RunInstanceBetweenLayouts) {
  const uint64_t Run = 0x0123456789ABCDEFull;
  const std::string Old = EncodeDatagramAt(dgHello, 7732, "calm-owl", 25569.5);
  const std::string New = EncodeDatagramAt(dgHello, 7732, "calm-owl", 25569.5, Run);
  // The older bytes exactly, then the run.
  EXPECT_EQ(Hex(New), Hex(Old) + " EF CD AB 89 67 45 23 01");
  struct TCase {
    const char* What;
    std::string Datagram;
    uint64_t Want;
  };
  const TCase Cases[] = {
      {"ours, with its run", New, Run},
      {"an older peer's, without", Old, 0},
      {"a run cut short", New.substr(0, New.size() - 1), 0},
      {"an empty name", EncodeDatagramAt(dgBye, 1, "", 0, Run), Run},
      {"the longest name", EncodeDatagramAt(dgReply, 1, std::string(255, 'n'), 0, Run), Run},
      {"more after the run", New + "later", Run},
  };
  for (const TCase& Case : Cases) {
    uint8_t Type = 0;
    double Clock = 0;
    uint16_t Port = 0;
    std::string Name;
    uint64_t Instance = 99;
    ASSERT_TRUE(DecodeDatagram(Case.Datagram.data(), Case.Datagram.size(), Type, Clock, Port,
                               Name, &Instance))
        << Case.What;
    EXPECT_EQ(Instance, Case.Want) << Case.What;
    // An older peer takes every one of them, with the same fields.
    uint8_t OldType = 0;
    uint16_t OldPort = 0;
    std::string OldName;
    ASSERT_TRUE(AsOlderPeerReads(Case.Datagram, DiscoveryMagic, OldType, OldPort, OldName))
        << Case.What;
    EXPECT_EQ(OldType, Type) << Case.What;
    EXPECT_EQ(OldPort, Port) << Case.What;
    EXPECT_EQ(OldName, Name) << Case.What;
  }
  EXPECT_NE(NewRunInstance(), 0u);
  EXPECT_NE(NewRunInstance(), NewRunInstance());
}

TKeyBytes KeyOf(int First) {
  TKeyBytes Key;
  for (size_t i = 0; i < Key.size(); ++i) Key[i] = uint8_t(First + int(i));
  return Key;
}

// A private datagram is the open layout under its own magic, then 16 bytes
// of HMAC-SHA256 (computed apart, in Python).
TEST(PrivateDatagram, HelloOfCalmOwl) {
  std::string Hello = EncodePrivateDatagramAt(dgHello, 7732, "calm-owl", 25569.5, KeyOf(0));
  EXPECT_EQ(Hex(Hello),
            "51 5A 34 50 01 00 00 00 00 60 F8 D8 40 34 1E 08 63 61 6C 6D 2D 6F 77 6C "
            "F5 FD 39 54 B3 A4 9D 91 4E 8B 12 D2 6E E0 1C D2");
}

TEST(PrivateDatagram, CheckTable) {
  const TKeyBytes Key = KeyOf(0);
  const double Now = 46000.25;
  const double Second = 1.0 / 86400;
  const std::string Good = EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now, Key);
  auto Flipped = [&](size_t At) {
    std::string Out = Good;
    Out[At] = char(Out[At] ^ 0x04);
    return Out;
  };
  // Sealed by the group, but no datagram the open decoder would take: type 9.
  std::string BadType = Good.substr(0, Good.size() - DatagramTagSize);
  BadType[4] = 9;
  unsigned char Tag[EVP_MAX_MD_SIZE];
  unsigned int TagSize = 0;
  HMAC(EVP_sha256(), Key.data(), int(Key.size()), reinterpret_cast<const uint8_t*>(BadType.data()),
       BadType.size(), Tag, &TagSize);
  BadType.append(reinterpret_cast<const char*>(Tag), DatagramTagSize);
  struct TCase {
    const char* What;
    std::string Datagram;
    TDatagramCheck Want;
  };
  const TCase Cases[] = {
      {"good", Good, dcValid},
      {"another key", EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now, KeyOf(1)), dcBadTag},
      {"cut by one byte", Good.substr(0, Good.size() - 1), dcBadTag},
      {"shorter than header and tag", Good.substr(0, DatagramHeaderSize + DatagramTagSize - 1),
       dcForeign},
      {"a byte more", Good + 'x', dcBadTag},
      {"flipped bit in the type", Flipped(4), dcBadTag},
      {"flipped bit in the clock", Flipped(10), dcBadTag},
      {"flipped bit in the port", Flipped(13), dcBadTag},
      {"flipped bit in the name", Flipped(17), dcBadTag},
      {"flipped bit in the tag", Flipped(Good.size() - 3), dcBadTag},
      {"magic changed", Flipped(3), dcForeign},
      {"sealed, but of type 9", BadType, dcForeign},
      {"61 s old", EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now - 61 * Second, Key),
       dcOffClock},
      {"61 s ahead", EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now + 61 * Second, Key),
       dcOffClock},
      {"59 s old", EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now - 59 * Second, Key),
       dcValid},
      {"clock not a number", EncodePrivateDatagramAt(dgReply, 7800, "desk-1", NAN, Key),
       dcOffClock},
      {"open datagram in a private group", EncodeDatagramAt(dgReply, 7800, "desk-1", Now),
       dcForeign},
      {"open datagram with a tag-sized tail",
       EncodeDatagramAt(dgReply, 7800, "desk-1", Now) + std::string(16, '\0'), dcForeign},
  };
  for (const TCase& Case : Cases) {
    uint8_t Type = 0;
    double ClockTime = 0;
    uint16_t Port = 0;
    std::string Name = "stale";
    const TDatagramCheck Got = DecodePrivateDatagram(Case.Datagram.data(), Case.Datagram.size(),
                                                     Key, Now, Type, ClockTime, Port, Name);
    EXPECT_EQ(Got, Case.Want) << Case.What;
    if (Got == dcValid) {
      EXPECT_EQ(Type, dgReply) << Case.What;
      EXPECT_EQ(Port, 7800) << Case.What;
      EXPECT_EQ(Name, "desk-1") << Case.What;
    } else {
      EXPECT_EQ(Name, "") << Case.What;
    }
  }
  // The reverse: an open peer ignores every private datagram.
  uint8_t Type = 0;
  double ClockTime = 0;
  uint16_t Port = 0;
  std::string Name;
  EXPECT_FALSE(DecodeDatagram(Good.data(), Good.size(), Type, ClockTime, Port, Name));
}

// A sealed datagram carries the run under its tag: an older member of the
// group checks the tag over all of it and reads the name as before; one
// whose run was changed on the way is dropped.
TEST(PrivateDatagram, RunInstanceBetweenLayouts) {
  const TKeyBytes Key = KeyOf(0);
  const double Now = 46000.25;
  const uint64_t Run = 0xFEDCBA9876543210ull;
  const std::string Old = EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now, Key);
  const std::string New = EncodePrivateDatagramAt(dgReply, 7800, "desk-1", Now, Key, Run);
  ASSERT_EQ(New.size(), Old.size() + DatagramInstanceSize);
  std::string RunChanged = New;
  RunChanged[DatagramHeaderSize + 6] ^= 1;
  struct TCase {
    const char* What;
    std::string Datagram;
    TDatagramCheck Want;
    uint64_t WantRun;
  };
  const TCase Cases[] = {
      {"ours, with its run", New, dcValid, Run},
      {"an older member's, without", Old, dcValid, 0},
      {"its run changed on the way", RunChanged, dcBadTag, 0},
  };
  for (const TCase& Case : Cases) {
    uint8_t Type = 0;
    double Clock = 0;
    uint16_t Port = 0;
    std::string Name;
    uint64_t Instance = 99;
    EXPECT_EQ(DecodePrivateDatagram(Case.Datagram.data(), Case.Datagram.size(), Key, Now, Type,
                                    Clock, Port, Name, &Instance),
              Case.Want)
        << Case.What;
    if (Case.Want == dcValid) {
      EXPECT_EQ(Instance, Case.WantRun) << Case.What;
    }
  }
  // An older member: the tag over everything before it, then the fields.
  const std::string Body = New.substr(0, New.size() - DatagramTagSize);
  unsigned char Tag[EVP_MAX_MD_SIZE];
  unsigned int TagSize = 0;
  HMAC(EVP_sha256(), Key.data(), int(Key.size()), reinterpret_cast<const uint8_t*>(Body.data()),
       Body.size(), Tag, &TagSize);
  EXPECT_EQ(New.substr(Body.size()), std::string(reinterpret_cast<const char*>(Tag), DatagramTagSize));
  uint8_t Type = 0;
  uint16_t Port = 0;
  std::string Name;
  ASSERT_TRUE(AsOlderPeerReads(Body, PrivateDiscoveryMagic, Type, Port, Name));
  EXPECT_EQ(Type, dgReply);
  EXPECT_EQ(Port, 7800);
  EXPECT_EQ(Name, "desk-1");
}

TEST(FileList, OneEntryExample) {
  TFileEntries Files = {{"a.txt", 5, 25569.0, ""}};
  std::string Payload = EncodeFileList(Files);
  std::string Expected = Bytes({1, 0, 0, 0, 5, 0}) + "a.txt" + Bytes({5, 0, 0, 0, 0, 0, 0, 0}) +
                         Bytes({0, 0, 0, 0, 0x40, 0xF8, 0xD8, 0x40}) + std::string(64, '\0');
  EXPECT_EQ(Payload.size(), 91u);
  EXPECT_EQ(Hex(Payload), Hex(Expected));
  EXPECT_EQ(Hex(EncodeFileList({})), "00 00 00 00");
  EXPECT_TRUE(DecodeFileList(std::string(4, '\0')).empty());
}

TEST(FileList, RoundTripKeepsEveryField) {
  std::string FullHash(64, 'f');
  TFileEntries Files = {
      {"docs/2024/report.txt", 3221225472LL, 45000.123456, FullHash},
      {"", 0, 0, ""},
      {"\xC3\xA9t\xC3\xA9.txt", 5LL << 30, -1.5, "abc"},
  };
  TFileEntries Back = DecodeFileList(EncodeFileList(Files));
  ASSERT_EQ(Back.size(), Files.size());
  for (size_t i = 0; i < Files.size(); ++i) {
    EXPECT_EQ(Back[i].Name, Files[i].Name);
    EXPECT_EQ(Back[i].Size, Files[i].Size);
    EXPECT_EQ(Back[i].Modified, Files[i].Modified);
    EXPECT_EQ(Back[i].Hash, Files[i].Hash);
  }
  // A hash longer than the field is cut to its first 64 bytes.
  TFileEntries Long = DecodeFileList(EncodeFileList({{"x", 1, 0, FullHash + "0123"}}));
  ASSERT_EQ(Long.size(), 1u);
  EXPECT_EQ(Long[0].Hash, FullHash);
}

TEST(FileList, NamesBeyondTheLengthFieldAreLeftOut) {
  TFileEntries Files = {{"a", 1, 0, ""}, {std::string(65536, 'n'), 2, 0, ""}, {"b", 3, 0, ""}};
  TFileEntries Back = DecodeFileList(EncodeFileList(Files));
  ASSERT_EQ(Back.size(), 2u);
  EXPECT_EQ(Back[0].Name, "a");
  EXPECT_EQ(Back[1].Name, "b");
  EXPECT_EQ(Back[1].Size, 3);
}

TEST(FileList, TruncatedAndHostilePayloads) {
  std::string Two = EncodeFileList({{"first", 1, 0, ""}, {"second", 2, 0, ""}});
  struct TCase {
    const char* What;
    std::string Payload;
    size_t Entries;
  };
  std::string Huge = Two;
  Huge[0] = char(0xFF), Huge[1] = char(0xFF), Huge[2] = char(0xFF), Huge[3] = char(0x7F);
  std::string Negative = Two;
  Negative[3] = char(0x80);
  const TCase Cases[] = {
      {"whole", Two, 2},
      {"three bytes", Two.substr(0, 3), 0},
      {"cut inside the second name", Two.substr(0, 4 + 87 + 4), 1},
      {"cut inside the second entry's fixed part", Two.substr(0, Two.size() - 1), 1},
      {"cut after the first length", Two.substr(0, 5), 0},
      {"count beyond the payload", Huge, 2},
      {"count beyond the payload, nothing after", Huge.substr(0, 4), 0},
      {"negative count", Negative, 0},
  };
  for (const TCase& Case : Cases) {
    TFileEntries Files = DecodeFileList(Case.Payload);
    EXPECT_EQ(Files.size(), Case.Entries) << Case.What;
    // Only entries decoded in full come back.
    if (Files.size() >= 1) {
      EXPECT_EQ(Files[0].Name, "first") << Case.What;
    }
    if (Files.size() == 2) {
      EXPECT_EQ(Files[1].Size, 2) << Case.What;
    }
  }
  // A count of two billion with a short payload reserves only what fits.
  EXPECT_LE(DecodeFileList(Huge.substr(0, 4 + 82)).capacity(), 1u);
}

TEST(WireFields, LittleEndian) {
  std::string Out;
  PutU16(Out, 0x0102);
  PutU32(Out, 0x03040506);
  PutI64(Out, -1);
  EXPECT_EQ(Hex(Out), "02 01 06 05 04 03 FF FF FF FF FF FF FF FF");
  EXPECT_EQ(GetU16(Out.data()), 0x0102);
  EXPECT_EQ(GetU32(Out.data() + 2), 0x03040506u);
  EXPECT_EQ(GetI64(Out.data() + 6), -1);
}

TEST(NameRequests, Layouts) {
  struct TCase {
    const char* What;
    std::string Request;
    const char* Bytes;
  } Cases[] = {
      {"get file", EncodeNameRequest(cmdGetFile, "a.txt"), "02 05 00 61 2E 74 78 74"},
      {"delete notice", EncodeNameRequest(cmdDeleted, ""), "03 00 00"},
      {"batch", EncodeGetFilesRequest({"ab", "c"}), "06 02 00 02 00 61 62 01 00 63"},
      {"batch of one empty name", EncodeGetFilesRequest({""}), "06 01 00 00 00"},
      {"from an offset", EncodeGetFileFromRequest("f", 0x102, 0x304, -1),
       "07 01 00 66 02 01 00 00 00 00 00 00 04 03 00 00 00 00 00 00 "
       "FF FF FF FF FF FF FF FF"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Hex(Case.Request), Case.Bytes) << Case.What;
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

TEST(ListChanges, RoundTripAndLayout) {
  TListChanges Changes;
  Changes.Now = {0x1122334455667788ull, 42};
  Changes.Entries = {{"a.txt", 5, 46000.5, ""}, {"d/b.bin", 1LL << 40, 0, std::string(64, 'f')}};
  Changes.Removed = {"gone.txt"};
  const std::string Payload = EncodeListChanges(Changes);
  // Fixed fields, two entries (no 64-byte padding for a missing hash), one name.
  EXPECT_EQ(Payload.size(), 8 + 8 + 1 + 4 + (2 + 5 + 17) + (2 + 7 + 17 + 64) + 4 + (2 + 8));
  EXPECT_EQ(uint8_t(Payload[0]), 0x88);
  TListChanges Back;
  ASSERT_TRUE(DecodeListChanges(Payload, Back));
  EXPECT_EQ(Back.Now.Instance, Changes.Now.Instance);
  EXPECT_EQ(Back.Now.Generation, 42u);
  EXPECT_FALSE(Back.Full);
  ASSERT_EQ(Back.Entries.size(), 2u);
  EXPECT_EQ(Back.Entries[1].Name, "d/b.bin");
  EXPECT_EQ(Back.Entries[1].Size, 1LL << 40);
  EXPECT_EQ(Back.Entries[1].Hash, std::string(64, 'f'));
  EXPECT_EQ(Back.Entries[0].Modified, 46000.5);
  EXPECT_EQ(Back.Removed, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(EncodeListSinceRequest({1, 2}),
            std::string("\x08\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", ListSinceRequestSize));
}

// The parents come after the deletions, one per entry sent, each followed by
// its entry's flags (bit 0: the execute bit, bit 1: told at all): an entry whose name no peer
// would take is left out with its parent. The older answers carry no bit.
TEST(ListChanges, ParentsTravelWithTheirEntries) {
  TListChanges Changes;
  Changes.Now = {3, 4};
  Changes.Entries = {{"a.txt", 5, 46000.5, "", true},
                     {std::string(MaxNameSize + 1, 'x'), 1, 1, "", true},
                     {"c.txt", 7, 46001.25, "", false}};
  Changes.Parents = {{4, 46000.25}, {9, 9}, {}};
  Changes.Deletions = {{"gone.txt", 3, 45000, 1700000000000, "pc", false}};
  Changes.ModesTold = true;
  const std::string Payload = EncodeListChanges(Changes, lxParents);
  TListChanges Back;
  ASSERT_TRUE(DecodeListChanges(Payload, Back, lxParents));
  EXPECT_TRUE(Back.ModesTold);
  ASSERT_EQ(Back.Entries.size(), 2u);
  EXPECT_EQ(Back.Deletions.size(), 1u);
  EXPECT_EQ(Back.Parents, (std::vector<TFileVersion>{{4, 46000.25}, {}}));
  EXPECT_TRUE(Back.Entries[0].Executable);
  EXPECT_FALSE(Back.Entries[1].Executable);
  // The last 17 bytes: the second entry's parent (none known) and flags.
  EXPECT_EQ(Payload.substr(Payload.size() - 17, 9),
            std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 9));
  EXPECT_EQ(Payload[Payload.size() - 17 - 1], '\x03');
  EXPECT_EQ(Payload.back(), '\x02');
  // Without them, the same answer reads as one with deletions and bytes left over.
  EXPECT_FALSE(DecodeListChanges(Payload, Back, lxDeletions));
  const std::string Plain = EncodeListChanges(Changes, lxDeletions);
  EXPECT_EQ(Payload.size(), Plain.size() + 4 + 2 * 17);
  EXPECT_FALSE(DecodeListChanges(Plain, Back, lxParents));
  ASSERT_TRUE(DecodeListChanges(Plain, Back, lxDeletions));
  EXPECT_FALSE(Back.Entries[0].Executable);
  EXPECT_FALSE(Back.ModesTold);
  // The flag bits beyond these two are left for later and not read; one
  // entry without the bit told (as a system without one sends) makes the
  // whole answer say nothing of it.
  std::string OtherBits = Payload;
  OtherBits.back() = '\xFE';
  ASSERT_TRUE(DecodeListChanges(OtherBits, Back, lxParents));
  EXPECT_TRUE(Back.ModesTold);
  EXPECT_FALSE(Back.Entries[1].Executable);
  OtherBits.back() = '\x01';
  ASSERT_TRUE(DecodeListChanges(OtherBits, Back, lxParents));
  EXPECT_FALSE(Back.ModesTold);
  Changes.ModesTold = false;
  ASSERT_TRUE(DecodeListChanges(EncodeListChanges(Changes, lxParents), Back, lxParents));
  EXPECT_FALSE(Back.ModesTold);
  EXPECT_TRUE(Back.Entries[0].Executable);
  // A count of parents other than that of the entries, and a parent without its flags.
  std::string OneBase = Plain;
  PutU32(OneBase, 1);
  PutI64(OneBase, 4);
  OneBase.append(8 + 1, '\0');
  EXPECT_FALSE(DecodeListChanges(OneBase, Back, lxParents));
  EXPECT_FALSE(DecodeListChanges(Payload.substr(0, Payload.size() - 1), Back, lxParents));
  EXPECT_EQ(ListExtrasOf(cmdListSinceParents), lxParents);
  EXPECT_EQ(ListExtrasOf(cmdListSinceDeletions), lxDeletions);
  EXPECT_EQ(ListExtrasOf(cmdListSince), lxNone);
}

TEST(ListChanges, MalformedAnswersAreRefusedWhole) {
  TListChanges One;
  One.Now = {7, 9};
  One.Entries = {{"a.txt", 1, 2, ""}};
  const std::string Good = EncodeListChanges(One);
  const size_t CountAt = 17;
  struct TCase {
    const char* What;
    std::string Payload;
  };
  std::string HugeCount = Good;
  HugeCount[CountAt + 3] = '\x7f';
  std::string BadFlag = Good;
  BadFlag[16] = 2;
  std::string OddHash = Good;
  OddHash[CountAt + 4 + 2 + 5 + 16] = 32;
  std::string NameBeyond = Good;
  NameBeyond[CountAt + 4] = '\xff';
  const std::vector<TCase> Cases = {
      {"empty", ""},
      {"cut in the fixed fields", Good.substr(0, 12)},
      {"cut in an entry", Good.substr(0, Good.size() - 10)},
      {"no count of removed names", Good.substr(0, Good.size() - 4)},
      {"bytes left over", Good + "x"},
      {"a count beyond the payload", HugeCount},
      {"a flag other than 0 or 1", BadFlag},
      {"a hash of 32 bytes", OddHash},
      {"a name longer than the payload", NameBeyond},
  };
  for (const TCase& Case : Cases) {
    TListChanges Changes;
    EXPECT_FALSE(DecodeListChanges(Case.Payload, Changes)) << Case.What;
  }
  TListChanges Changes;
  EXPECT_TRUE(DecodeListChanges(Good, Changes));
}

}  // namespace
}  // namespace pondix
