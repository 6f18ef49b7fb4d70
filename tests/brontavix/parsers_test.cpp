// The peers, racks and replicas answers, base64 bitmaps, partition map validation and the node
// statistics JSON form, as tables of cases.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "brontavix/node_stats.h"
#include "brontavix/partition_parser.h"
#include "brontavix/peers_parser.h"
#include "brontavix/racks_parser.h"
#include "cluster_fixture.h"
#include "error_of.h"

namespace brontavix {
namespace {

using testing_util::ErrorOf;

// One answer with either its parsed form or its error message. The fields after ok have defaults,
// so a refused case can stop at the message.
struct PeersCase {
  const char* name;
  std::string value;
  bool ok;
  std::string error = {};  // expected message when !ok
  std::optional<std::int64_t> gen = {};
  std::optional<std::int64_t> port = {};
  std::vector<std::pair<std::string, std::vector<Host>>> peers = {};
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const PeersCase& c, std::ostream* os) { *os << c.name; }

class PeersGrammarTest : public testing::TestWithParam<PeersCase> {};

TEST_P(PeersGrammarTest, Parses) {
  const PeersCase& c = GetParam();
  auto parsed = ParsePeersAnswer(c.value);
  if (!c.ok) {
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_EQ(parsed.error()->resultCode(), ResultCode::PARSE_ERROR);
    EXPECT_EQ(parsed.error()->message(), c.error);
    // A refused answer has no value to read, so the checks below must not be reached.
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error()->Error();
  EXPECT_EQ(parsed->gen, c.gen);
  EXPECT_EQ(parsed->defPort, c.port);
  // The loop indexes both lists by the same i, so a difference in length has to end the test here.
  ASSERT_EQ(parsed->peers.size(), c.peers.size());
  for (std::size_t i = 0; i < c.peers.size(); ++i) {
    EXPECT_EQ(parsed->peers[i].nodeName, c.peers[i].first);
    EXPECT_EQ(parsed->peers[i].hosts, c.peers[i].second) << c.peers[i].first;
  }
}

// The two messages tell kinds of failure apart. This one is for a number that cannot be read or is
// out of range, and for text that ends where a field should begin, as in "12,". The next is for
// broken structure or a bad host, as in "12", which lacks its comma.
const std::string kEof = "Error Parsing the peers list";
const std::string kGrammar = "Error parsing peers list.";

INSTANTIATE_TEST_SUITE_P(
    Answers, PeersGrammarTest,
    testing::Values(
        PeersCase{"Example",
                  "12,3000,[[BB9020011AC4202,,[10.0.0.2]],[BB9030011AC4202,tls1,[10.0.0.3:3100,"
                  "[2001:db8::3]:3100]]]",
                  true,
                  "",
                  12,
                  3000,
                  {{"BB9020011AC4202", {Host{"10.0.0.2", "", 3000}}},
                   {"BB9030011AC4202",
                    {Host{"10.0.0.3", "tls1", 3100}, Host{"2001:db8::3", "tls1", 3100}}}}},
        PeersCase{"NoPeersAfterSecondComma", "7,,", true, "", 7, std::nullopt, {}},
        PeersCase{"EmptyList", "12,3000,[]", true, "", 12, 3000, {}},
        PeersCase{"NoDefaultPort",
                  "12,,[[A,,[h]]]",
                  true,
                  "",
                  12,
                  std::nullopt,
                  {{"A", {Host{"h", "", 0}}}}},
        PeersCase{"BracketedV6",
                  "12,3000,[[A,,[[::1]]]]",
                  true,
                  "",
                  12,
                  3000,
                  {{"A", {Host{"::1", "", 3000}}}}},
        PeersCase{"EmptyHostList", "1,2,[[A,t,[]]]", true, "", 1, 2, {{"A", {}}}},
        PeersCase{"NoGeneration", ",3000,[]", true, "", std::nullopt, 3000, {}},
        PeersCase{"NoThirdPart", "12,3000", false, kGrammar},
        PeersCase{"OnlyGeneration", "12", false, kGrammar},
        PeersCase{"GenerationNotANumber", "x,3000,[]", false, kEof},
        PeersCase{"PortNotANumber", "1,p,[]", false, kEof}, PeersCase{"Empty", "", false, kEof},
        PeersCase{"EndsAfterFirstComma", "12,", false, kEof},
        PeersCase{"NoOpeningBracket", "12,3000,A", false, kGrammar},
        PeersCase{"UnclosedList", "12,3000,[[A,,[h]]", false, kGrammar},
        PeersCase{"EndsInPeer", "12,3000,[[A", false, kGrammar},
        PeersCase{"EndsAtField", "12,3000,[[", false, kEof},
        PeersCase{"BadHostPort", "12,3000,[[A,,[h:x]]]", false, kGrammar},
        PeersCase{"PortOutOfRange", "12,3000,[[A,,[h:70000]]]", false, kGrammar},
        PeersCase{"DefaultPortOutOfRange", "12,-1,[]", false, kEof}),
    [](const testing::TestParamInfo<PeersCase>& info) { return std::string(info.param.name); });

// Port 0 marks a host for which neither the entry nor the caller gave a port. The three forms are
// an address with a port, a bracketed IPv6 address and a bare name.
TEST(HostListTest, ServiceListWithoutDefaultPortGetsPortZero) {
  auto hosts = ParseHostList("[10.0.0.1:3000,[::1],h]", "tls", std::nullopt);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<Host>{Host{"10.0.0.1", "tls", 3000}, Host{"::1", "tls", 0},
                                       Host{"h", "tls", 0}}));
}

// The table maps each namespace to the rack of the node asked about, which is "B" throughout.
struct RacksCase {
  const char* name;
  std::string value;
  bool ok;
  std::map<std::string, int> table;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const RacksCase& c, std::ostream* os) { *os << c.name; }

class RacksTest : public testing::TestWithParam<RacksCase> {};

TEST_P(RacksTest, ReadsTheNodesRacks) {
  const RacksCase& c = GetParam();
  auto table = ParseRacks(c.value, "B");
  if (!c.ok) {
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error()->resultCode(), ResultCode::PARSE_ERROR);
    // The parse error must also carry its cause, not just the code.
    EXPECT_NE(table.error()->Unwrap(), nullptr);
    return;
  }
  ASSERT_TRUE(table) << table.error()->Error();
  EXPECT_EQ(*table, c.table);
}

// Namespaces are parted by semicolons and racks by colons. In "ns=a:rack_1=A:rack_7=B" node B
// stands in the second group, so a maps to 7. A namespace that does not list B is left out of the
// table instead of getting a default rack, and an empty answer is valid. One malformed group
// refuses the whole answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, RacksTest,
    testing::Values(
        RacksCase{"Example", "ns=test:rack_1=A,B:rack_2=C", true, {{"test", 1}}},
        RacksCase{
            "TwoNamespaces", "ns=a:rack_1=A:rack_7=B;ns=b:rack_3=B,C;", true, {{"a", 7}, {"b", 3}}},
        RacksCase{"NotListed", "ns=a:rack_1=A,C", true, {}}, RacksCase{"Empty", "", true, {}},
        RacksCase{"MissingColon", "ns=test", false, {}},
        RacksCase{"MissingEquals", "ns=test:rack_1", false, {}},
        RacksCase{"IdNotANumber", "ns=test:rack_x=B", false, {}},
        RacksCase{"MissingNsPrefix", "test:rack_1=B", false, {}},
        RacksCase{"EmptyGroup", "ns=test:", false, {}}),
    [](const testing::TestParamInfo<RacksCase>& info) { return std::string(info.param.name); });

// Base64 of a 512-byte bitmap with the given partitions set.
std::string bitmap(const std::vector<int>& partitions, std::size_t bytes = 512) {
  std::string raw(bytes, '\0');
  // Partitions count from the high bit of each byte: partition 9 is byte 1 with 0x80 >> 1 = 0x40,
  // and 4095 is the lowest bit of byte 511. Each partition must be below 8 * bytes, or the write
  // runs past the string.
  for (int p : partitions) raw[p / 8] = static_cast<char>(raw[p / 8] | (0x80 >> (p % 8)));
  // Base64 turns each started group of 3 bytes into 4 characters, so 512 bytes need 4 * 171 = 684.
  // The extra place is for the terminating zero EVP_EncodeBlock writes.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  // The returned count excludes that zero, so this cuts it off. Left in, it would become part of
  // the answer text.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Feeds replicas answers from two nodes into one partition map. The map lives as long as the test,
// so a second parse works on the owners and regimes the first one left, which the takeover and
// resize tests need.
class ReplicasTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = testing_util::MakeContext(NewClientPolicy());
    a_ = testing_util::MakeNode(ctx_, "A", NewHost("127.0.0.1", 1));
    b_ = testing_util::MakeNode(ctx_, "B", NewHost("127.0.0.1", 2));
  }
  Status parse(const std::shared_ptr<Node>& node, const std::string& replicas,
               std::string gen = "5") {
    answer_ = "partition-generation\t" + gen + "\nreplicas\t" + replicas + "\n";
    // Each answer gets a new parser over the same map, and node becomes the owner of the
    // partitions the answer claims.
    partitionParser parser(map_, answer_, node);
    Status parsed = parser.parse();
    // Copied out because the parser ends with this call.
    generation_ = parser.generation();
    return parsed;
  }

  std::shared_ptr<ClusterContext> ctx_;
  std::shared_ptr<Node> a_, b_;
  partitionMap map_;
  std::string answer_;
  std::int64_t generation_ = 0;
};

// After the namespace come the regime, the replica count and one bitmap per replica. 0 and 4095
// are the two ends of the bitmap, and 9 tests the bit order inside a later byte. Partitions whose
// bit is clear keep a null owner, and regime 0 leaves SCMode off.
TEST_F(ReplicasTest, SetsOwnersPerReplicaTable) {
  ASSERT_TRUE(parse(a_, "test:0,2," + bitmap({0, 9, 4095}) + "," + bitmap({1})));
  EXPECT_EQ(generation_, 5);
  const Partitions& p = map_.at("test");
  ASSERT_EQ(p.Replicas.size(), 2u);
  EXPECT_EQ(p.Replicas[0][0], a_);
  EXPECT_EQ(p.Replicas[0][9], a_);
  EXPECT_EQ(p.Replicas[0][4095], a_);
  EXPECT_EQ(p.Replicas[0][1], nullptr);
  EXPECT_EQ(p.Replicas[1][1], a_);
  EXPECT_FALSE(p.SCMode);
}

TEST_F(ReplicasTest, TakingAPartitionMakesThePreviousOwnerReread) {
  ASSERT_TRUE(parse(a_, "test:0,1," + bitmap({3})));
  // Gives A a known generation, so the -1 below can be traced to B's answer. Without that reset A
  // would still count as up to date although it has lost partition 3.
  a_->SetPartitionGeneration(5);
  ASSERT_TRUE(parse(b_, "test:0,1," + bitmap({3})));
  EXPECT_EQ(map_.at("test").Replicas[0][3], b_);
  EXPECT_EQ(a_->PartitionGeneration(), -1);
}

// A regime other than 0 turns SCMode on, and regimes are kept per partition. B's answer with
// regime 6 claims 3 and 4: partition 3 stays with A, whose regime is 7, while 4 has no owner yet
// and goes to B. An older answer can thus be accepted in part.
TEST_F(ReplicasTest, OlderRegimeDoesNotTakeAPartition) {
  ASSERT_TRUE(parse(a_, "sc:7,1," + bitmap({3})));
  EXPECT_TRUE(map_.at("sc").SCMode);
  ASSERT_TRUE(parse(b_, "sc:6,1," + bitmap({3, 4})));
  EXPECT_EQ(map_.at("sc").Replicas[0][3], a_);
  EXPECT_EQ(map_.at("sc").Replicas[0][4], b_);
  EXPECT_EQ(map_.at("sc").regimes[3], 7);
  EXPECT_EQ(map_.at("sc").regimes[4], 6);
}

// The number of tables follows the latest answer both ways, up from 2 to 3 and down to 1, so
// indexes into Replicas do not hold across a parse.
TEST_F(ReplicasTest, ReplicationFactorChangeResizesTables) {
  ASSERT_TRUE(parse(a_, "test:0,2," + bitmap({1}) + "," + bitmap({2})));
  ASSERT_TRUE(parse(a_, "test:0,3," + bitmap({1}) + "," + bitmap({2}) + "," + bitmap({3})));
  EXPECT_EQ(map_.at("test").Replicas.size(), 3u);
  ASSERT_TRUE(parse(a_, "test:0,1," + bitmap({1})));
  EXPECT_EQ(map_.at("test").Replicas.size(), 1u);
}

struct BadReplicas {
  const char* name;
  std::string answer;  // whole answer body
  // Compared as a prefix, so a message may go on with details such as the offending text.
  std::string messageStart;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const BadReplicas& c, std::ostream* os) { *os << c.name; }

class BadReplicasTest : public testing::TestWithParam<BadReplicas> {};

TEST_P(BadReplicasTest, IsAParseError) {
  partitionMap map;
  // No node is given, as the test looks at the refusal and not at owners.
  partitionParser parser(map, GetParam().answer, nullptr);
  Error e = ErrorOf(parser.parse());
  // The lines below dereference the error, so an answer accepted by mistake must stop here.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resultCode(), ResultCode::PARSE_ERROR);
  EXPECT_TRUE(e->message().starts_with(GetParam().messageStart)) << e->message();
}

// A valid first line, which lets the cases that use it get past the generation and fail at a later
// field.
const std::string kGen = "partition-generation\t3\n";

// The cases follow the order of the answer: generation, the replicas name, namespace, regime,
// count, bitmaps. MissingBitmap announces two replicas but brings one. ShortBitmap and LongBitmap
// are well-formed base64 of 12 and 600 bytes, so decoding succeeds and the length check refuses
// them.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadReplicasTest,
    testing::Values(
        BadReplicas{"Empty", "", "Partition info is empty"},
        BadReplicas{"WrongFirstName", "generation\t3\n", "Failed to find `partition-generation`"},
        BadReplicas{"GenerationNotANumber", "partition-generation\tx\nreplicas\t",
                    "Failed to find partition-generation value"},
        BadReplicas{"NoReplicas", kGen, "Failed to find `replicas`"},
        BadReplicas{"LongNamespace", kGen + "replicas\t" + std::string(32, 'n') + ":0,1,AA==",
                    "Invalid partition namespace `nnnn"},
        BadReplicas{"NoNamespace", kGen + "replicas\t:0,1,AA==", "Invalid partition namespace"},
        BadReplicas{"RegimeNotANumber",
                    kGen + "replicas\tns:r,1,AA==", "Failed to parse regime value"},
        BadReplicas{"CountNotANumber",
                    kGen + "replicas\tns:0,c,AA==", "Failed to find replica count value"},
        BadReplicas{"MissingBitmap", kGen + "replicas\tns:0,2," + bitmap({1}),
                    "Empty partition id for namespace `ns`"},
        BadReplicas{"NotBase64", kGen + "replicas\tns:0,1,!!!!", "Failed to decode partition"},
        BadReplicas{"ShortBitmap", kGen + "replicas\tns:0,1," + bitmap({1}, 12),
                    "Partition bitmap for namespace `ns` has 12 bytes"},
        BadReplicas{"LongBitmap", kGen + "replicas\tns:0,1," + bitmap({1}, 600),
                    "Partition bitmap for namespace `ns` has 600 bytes"}),
    [](const testing::TestParamInfo<BadReplicas>& info) { return std::string(info.param.name); });

// Decoding is strict. "QQ==" gives 010000 010000, whose first eight bits are 0x41, "A", and the
// four left over are dropped. Refused are a length that is not a multiple of 4, three padding
// signs, padding before the end and characters outside the alphabet.
TEST(Base64Test, DecodesStandardPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // An empty string in the second column means success with no bytes, while {} means that the text
  // is refused.
  const Case cases[] = {{"", ""},         {"QQ==", "A"}, {"QUI=", "AB"},
                        {"QUJD", "ABC"},  {"QQ=", {}},   {"Q===", {}},
                        {"QQ==QUJD", {}}, {"Q$==", {}},  {"QUJDRA==", "ABCD"}};
  for (const Case& c : cases) {
    auto out = DecodeBase64(c.text);
    // Ends the test on a mismatch, so reading *c.bytes below is valid whenever out has a value.
    ASSERT_EQ(out.has_value(), c.bytes.has_value()) << c.text;
    if (out) {
      EXPECT_EQ(std::string(out->begin(), out->end()), *c.bytes) << c.text;
    }
  }
}

TEST(PartitionMapValidationTest, CountsMissingOwners) {
  auto ctx = testing_util::MakeContext(NewClientPolicy());
  auto a = testing_util::MakeNode(ctx, "A", NewHost("127.0.0.1", 1));
  partitionMap map;
  // A new entry has two replica tables without owners, so validation fails until both are filled.
  map["test"] = Partitions::New(2, false);
  EXPECT_FALSE(validatePartitionMap(map));
  for (auto& table : map["test"].Replicas) std::fill(table.begin(), table.end(), a);
  EXPECT_TRUE(validatePartitionMap(map));
  EXPECT_TRUE(ownsPartitions(map, a.get()));

  // Three faults are planted at once, to show that validation goes on after the first and reports
  // them all. Table 0 holds the masters and the later table the replicas, so each of the two gaps
  // is counted under its own heading.
  map["test"].Replicas[0][7] = nullptr;
  map["test"].Replicas[1][8] = nullptr;
  // Leaves 4095 regimes, one fewer than there are partitions.
  map["test"].regimes.pop_back();
  Error e = ErrorOf(validatePartitionMap(map));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resultCode(), ResultCode::INVALID_CLUSTER_PARTITION_MAP);
  // Searches the full text rather than message(), so wrapped errors are covered too.
  const std::string text = e->Error();
  EXPECT_NE(
      text.find("Wrong number of regimes for namespace `test`. Must be 4096, but found 4095."),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Master partition nodes not defined for namespace `test`: 1 out of 4096"),
            std::string::npos);
  EXPECT_NE(text.find("Replica partition nodes not defined for namespace `test`: 1"),
            std::string::npos);
}

// The first and the last counter are set, so the two ends of the JSON text show that the fields
// keep a fixed order. Counters left alone are still written, as 0.
TEST(NodeStatsTest, JsonRoundTripAndReset) {
  nodeStats s;
  s.ConnectionsAttempts.store(3);
  s.NodeRemoved.store(9);
  const std::string json = s.MarshalJSON();
  EXPECT_TRUE(json.starts_with("{\"connections-attempts\":3,\"connections-successful\":0,"));
  EXPECT_TRUE(json.ends_with("\"node-removed-count\":9}"));
  nodeStats back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  // Compares the two texts, which covers all written fields at once.
  EXPECT_EQ(back.MarshalJSON(), json);
  // An unknown name is refused and not skipped, and so is a value that is no number.
  EXPECT_FALSE(back.UnmarshalJSON("{\"unknown\":1}"));
  EXPECT_FALSE(back.UnmarshalJSON("{\"tends-total\":x}"));

  // Hands back the old counts and leaves s at zero. Adding the copy twice then gives 9 + 9 = 18
  // for NodeRemoved, where 27 would mean that the reset had missed it.
  nodeStats copy = s.getAndReset();
  EXPECT_EQ(copy.ConnectionsAttempts.load(), 3);
  EXPECT_EQ(s.ConnectionsAttempts.load(), 0);
  s.aggregate(copy);
  s.aggregate(copy);
  EXPECT_EQ(s.NodeRemoved.load(), 18);
}

}  // namespace
}  // namespace brontavix
