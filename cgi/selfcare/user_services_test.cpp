// The service-link commands "user_services_list", "user_service_info" and
// "user_service_change_pass" against the simulated core: the rows and links they write, the
// border table with its spans, what the core received, and every failure.
#include "cgi/selfcare/user_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"

namespace WYN {
namespace {

using Cells = std::vector<std::string>;

// Holds &, #, % and spaces, all of which the change link must percent-encode.
const char kLogin[] = "a&b #c%d e";

// Links of every type; link 31 (IP traffic) has details with all five sections and borders of
// every kind; link 35 (dialup) and the IP group 7 of link 31 have passwords.
std::string scenario(const std::string& faults = "{}", const std::string& fields = "") {
    // faults becomes the value of faults.calls. fields is spliced into alice's object right after
    // her service links; this is how a functions entry that replaces an answer gets in.
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3,
   "service_links": [
    {"id": 30, "number": 1, "type": 1, "label": "Setup", "text1": "t1", "text2": "t2",
     "value1": 100, "value2": 0.5},
    {"id": 31, "number": 2, "type": 3, "label": "Internet & more", "text1": "<fast>",
     "text2": "", "value1": 1234567, "value2": -0.25,
     "info": {"head": [1, "unused", 2, 3.5, 4.5], "unit": 1024,
      "downloaded_curr": [["local", 1536], ["world", -1536]],
      "prepaid_old": [],
      "ip_groups": [{"item_id": 7, "address": "10.0.0.1", "address2": "255.255.255.0",
                     "login": "a&b #c%d e", "password": "grp-pw"},
                    {"item_id": 8, "address": "192.168.10.254", "address2": "0.0.0.0",
                     "login": "plain"}],
      "borders": [["b20", 20480, 3, 1], ["b10a", 10240, 1, 1], ["s5", 5120, 0.5, 2],
                  ["b10b", 10240, 2, 1], ["z", -1536, 4, 0], ["k3", 1024, 9, 3],
                  ["km", 1024, 9, -1]],
      "prepaid_rate": [["rate", 2048]]}},
    {"id": 32, "number": 3, "type": 2, "label": "Monthly"},
    {"id": 33, "number": 4, "type": 4, "label": "Hotspot"},
    {"id": 35, "number": 5, "type": 5, "label": "Dialup", "password": "dial-pw"},
    {"id": 36, "number": 6, "type": 6, "label": "Phone"},
    {"id": 39, "number": 9, "type": 9, "label": "Odd"}])" +
           fields + R"(}],
 "faults": {"calls": )" +
           faults + "}}";
}

// A scenario whose rpc_service_link_info answers these items.
std::string info_answer(const std::string& items) {
    // items is the complete list of answer items for the function.
    return scenario("{}", R"(, "functions": {"rpc_service_link_info": {"answer": )" + items + "}}");
}

// A head of type 3, so the IP-traffic sections follow it.
const char kHead[] = R"({"int": 3}, {"int": 0}, {"string": ""}, {"int": 0}, {"double": 0},
    {"double": 0})";

// The scenario with every answer cut into packets of two items.
std::string in_small_packets(std::string sc) {
    // The setting is inserted before the last brace, which puts it at the top level of the
    // scenario.
    sc.insert(sc.rfind('}'), R"(, "max_items_per_packet": 2)");
    return sc;
}

// Runs the command on a session of its own, then one more call on the same client: that call
// gets its answer only when the command read or drained the whole answer of its own.
int next_call_after(SimCore& core, const char* command, const std::string& query) {
    DexoClient client("127.0.0.1", static_cast<uint16_t>(core.port()));
    EXPECT_EQ(client.login("alice", "alice-pw", "10.0.0.1"), 0);
    XmlDocHolder doc(xmlReadMemory(kCommandTemplate, sizeof kCommandTemplate - 1, "t", nullptr, 0));
    std::string tmpl;
    CgiParams params(query);
    Page page;
    {
        // The command's own output is captured here and not looked at; only the answer of the next
        // call is checked.
        CaptureOutput capture;
        CmdRegistrar::instance()->find(command, tmpl)->run(doc.get(), params, client, page);
    }
    int answer = -1;
    try {
        // answer stays -1 when the call throws or end_call reports a failure. The tests expect the
        // int 0 from it.
        client.call(-0x4055);
        answer = client.get_int();
        if (client.end_call() != 0) {
            answer = -1;
        }
    } catch (int) {
    }
    client.disconnect();
    return answer;
}

TEST(ServicesListTest, OneRowPerLinkWithTheLinkOfItsType) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun run(core, "user_services_list");
    ASSERT_TRUE(run.registered);
    EXPECT_EQ(run.template_file, "user_services_list.xml");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(run.err, "");
    // Seven rows, one for each of alice's links, in the order of the answer.
    ASSERT_EQ(run.rows("service_list"), 7);
    EXPECT_EQ(run.cells("service_list", 1),
              (Cells{"1", "One time service", "Setup", "t1", "t2", "100", "0.5"}));
    // format_default writes 1234567 as 1.23457e+06 and leaves -0.25 as it is.
    EXPECT_EQ(run.cells("service_list", 2),
              (Cells{"2", "IP-traffic", "Internet & more", "<fast>", "", "1.23457e+06", "-0.25"}));
    // For each row, the type name and the link of the label cell. The types are 1, 3, 2, 4, 5, 6
    // and 9, in scenario order.
    const std::pair<const char*, const char*> links[] = {
        {"One time service", ""},
        {"IP-traffic", "cmd=user_service_info&slink_id=31"},
        {"Periodic service", ""},
        {"Hotspot", ""},
        {"Dialup", "cmd=user_service_change_pass&slink_id=35"},
        {"Telephony", "cmd=user_service_change_pass&slink_id=36"},
        {"Unknown service type", ""},
    };
    for (int i = 0; i < 7; ++i) {
        // XPath counts from 1, and param_value[3] is the label cell.
        const std::string row = "/WYN/db/row[" + std::to_string(i + 1) + "]/row_params/";
        EXPECT_EQ(run.text(row + "param_value[2]"), links[i].first);
        EXPECT_EQ(run.text(row + "param_value[3]/@link"), links[i].second) << i;
        // Only the label cell carries a link.
        EXPECT_EQ(run.count(row + "param_value[@link]"), *links[i].second ? 1 : 0) << i;
    }
    ASSERT_EQ(calls_of(core, -0x4023).size(), 1u);
    // The list call sends no parameter.
    EXPECT_EQ(items_of(calls_of(core, -0x4023)[0]), "[]");
}

TEST(ServicesListTest, FailuresWriteNoRowAndDrainTheAnswer) {
    // tmpl defaults to the normal template. Only the no-db case gives "<WYN/>", which has no db
    // node, so the command returns before any call.
    struct Case {
        const char* name;
        std::string scenario;
        const char* error;
        const char* err;
        const char* tmpl = kCommandTemplate;
    } cases[] = {
        {"a template without /WYN/db calls nothing", scenario(), "", "", "<WYN/>"},
        {"no links",
         scenario("{}", R"(, "functions": {"rpc_service_links": {"answer": [{"int": 0}]}})"), "",
         ""},
        {"a negative count",
         scenario("{}", R"(, "functions": {"rpc_service_links": {"answer": )"
                        R"([{"int": -1}, {"int": 5}]}})"),
         "ERROR", "Exeption received while selfcare services list query\n"},
        {"the third of seven links breaks off",
         scenario(R"({"rpc_service_links": {"fault": "break_after", "k": 19}})"), "ERROR",
         "Exeption received while selfcare services list query\n"},
        {"the call is refused", scenario(R"({"rpc_service_links": {"fault": "reject"}})"), "ERROR",
         "Exeption received while selfcare services list query\n"},
    };
    for (const Case& c : cases) {
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_services_list", "", c.tmpl);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_EQ(run.count("/WYN/db/row"), 0) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        // This compares pointers, so it is true only for the case that brings its own template.
        if (c.tmpl != kCommandTemplate) {
            EXPECT_TRUE(calls_of(core, -0x4023).empty()) << c.name;
            EXPECT_EQ(run.count("/WYN/*"), 0) << c.name;
        }
    }
    // The drained answer leaves the connection usable: a second command on it works.
    SimCore core(scenario("{}", R"(, "functions": {"rpc_service_links": {"answer": )"
                                R"([{"int": -1}, {"int": 5}, {"string": "x"}]}})"));
    // The answer is a negative count with more items after it, which the command must drain.
    ASSERT_EQ(core.start(), 0) << core.error();
    EXPECT_EQ(next_call_after(core, "user_services_list", ""), 0);
}

TEST(ServiceInfoTest, FiveSectionsWithBordersAndEncodedChangeLinks) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    // "31abc" is read as 31, as the call's single int shows.
    CommandRun run(core, "user_service_info", "slink_id=31abc");
    ASSERT_TRUE(run.registered);
    EXPECT_EQ(run.template_file, "user_services_info.xml");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(run.err, "");
    std::vector<std::string> calls = calls_of(core, -0x4024);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(items_of(calls[0]), R"([{"type":"int","value":31}])");

    // The sections in their order; prepaid_old has no rows.
    Cells order;
    for (int i = 1; i <= run.count("/WYN/db/row"); ++i) {
        order.push_back(run.text("/WYN/db/row[" + std::to_string(i) + "]/row_name"));
    }
    EXPECT_EQ(order,
              (Cells{"downloaded_curr", "downloaded_curr", "ip_groups", "ip_groups", "borders",
                     "borders", "borders", "borders", "borders", "prepaid_rate"}));
    // 1536 and -1536 over unit 1024 give 1.5 and -1.5, and 2048 gives 2.
    EXPECT_EQ(run.cells("downloaded_curr", 1), (Cells{"local", "1.5"}));
    EXPECT_EQ(run.cells("downloaded_curr", 2), (Cells{"world", "-1.5"}));
    EXPECT_EQ(run.cells("prepaid_rate", 1), (Cells{"rate", "2"}));

    EXPECT_EQ(run.cells("ip_groups", 1), (Cells{"10.0.0.1", "255.255.255.0", kLogin, "Change"}));
    EXPECT_EQ(run.cells("ip_groups", 2), (Cells{"192.168.10.254", "0.0.0.0", "plain", "Change"}));
    // &, space, # and % become %26, %20, %23 and %25.
    EXPECT_EQ(run.text("/WYN/db/row[row_name='ip_groups'][1]/row_params/param_value[4]/@link"),
              "cmd=user_service_change_pass&slink_id=31&item_id=7&login=a%26b%20%23c%25d%20e");
    EXPECT_EQ(run.text("/WYN/db/row[row_name='ip_groups'][2]/row_params/param_value[4]/@link"),
              "cmd=user_service_change_pass&slink_id=31&item_id=8&login=plain");
    EXPECT_EQ(run.count("/WYN/db/row[row_name='ip_groups']/row_params/param_value[@link]"), 2);

    // Max (kind 1) first: 10, 10, 20; then Sum (kind 2), then kind 0; kinds 3 and -1 dropped.
    struct Cell {
        const char* value;
        const char* row_cols;
        const char* align;
    };
    // "*" leaves a value unchecked. The two 10-borders share a border cell and a price cell
    // spanning 2, and a Max cell spanning all 3 kind-1 rows. b20 is a run of one, so it has cols
    // "0" and no Max cell. s5 is 5120/1024. z is -1536/1024, truncated to -1.
    const std::vector<std::vector<Cell>> borders = {
        {{"*", "0", "left"}, {"10", "2", "center"}, {"*", "2", "center"}, {"Max", "3", "center"}},
        {{"*", "0", "left"}},
        {{"b20", "0", "left"}, {"20", "0", "center"}, {"3", "0", "center"}},
        {{"s5", "0", "left"}, {"5", "0", "center"}, {"0.5", "0", "center"}, {"Sum", "0", "center"}},
        {{"z", "0", "left"}, {"-1", "0", "center"}, {"4", "0", "center"}, {"---", "0", "center"}},
    };
    for (size_t r = 0; r < borders.size(); ++r) {
        const std::string row =
            "/WYN/db/row[row_name='borders'][" + std::to_string(r + 1) + "]/row_params/param_value";
        ASSERT_EQ(run.count(row), static_cast<int>(borders[r].size())) << r;
        for (size_t i = 0; i < borders[r].size(); ++i) {
            const std::string v = row + "[" + std::to_string(i + 1) + "]";
            if (std::string(borders[r][i].value) != "*") {
                EXPECT_EQ(run.text(v), borders[r][i].value) << r << " " << i;
            }
            EXPECT_EQ(run.text(v + "/@row_cols"), borders[r][i].row_cols) << r << " " << i;
            EXPECT_EQ(run.text(v + "/@align_param"), borders[r][i].align) << r << " " << i;
        }
    }
    // Which of the two 10-borders comes first is open; the first row shows its own price.
    const std::string first =
        run.text("/WYN/db/row[row_name='borders'][1]/row_params/param_value[1]");
    const std::string second =
        run.text("/WYN/db/row[row_name='borders'][2]/row_params/param_value[1]");
    EXPECT_TRUE((first == "b10a" && second == "b10b") || (first == "b10b" && second == "b10a"));
    // The shared price cell comes from the first row: b10a is priced 1 and b10b is priced 2.
    EXPECT_EQ(run.text("/WYN/db/row[row_name='borders'][1]/row_params/param_value[3]"),
              first == "b10a" ? "1" : "2");
}

// Every case expects result 0 and one call, except the no-db case. The drained cases are also
// rerun with small packets.
TEST(ServiceInfoTest, OtherTypesAndBrokenAnswers) {
    const std::string head = kHead;
    struct Case {
        const char* name;
        std::string scenario;
        std::string query;
        const char* error;
        Cells sections;  // the row names in order
        int calls;
        bool drained = false;  // items follow what the command reads, and it drains them
    } cases[] = {
        {"a dialup link: nothing written", scenario(), "slink_id=35", "", {}, 1},
        {"no slink_id asks for link 0", scenario(), "", "", {}, 1},
        {"another type with more items: drained",
         info_answer(R"([{"int": 5}, {"int": 0}, {"string": ""}, {"int": 0}, {"double": 0},
             {"double": 0}, {"int": 1}, {"int": 1}, {"string": "x"}])"),
         "slink_id=35",
         "",
         {},
         1,
         true},
        {"counts of 0: empty sections, the later ones still read",
         info_answer("[" + head + R"(, {"int": 1}, {"int": 0}, {"int": 0}, {"int": 0}, {"int": 0},
             {"int": 1}, {"string": "r"}, {"int64": 5}])"),
         "slink_id=31",
         "",
         {"prepaid_rate"},
         1},
        {"a unit of 0 is a broken answer",
         info_answer("[" + head + R"(, {"int": 0}, {"int": 1}, {"string": "x"}, {"int64": 5}])"),
         "slink_id=31",
         "ERROR",
         {},
         1},
        {"a negative count is a broken answer",
         info_answer("[" + head + R"(, {"int": 1}, {"int": 1}, {"string": "a"}, {"int64": 5},
             {"int": -1}, {"int": 0}, {"int": 0}, {"int": 0}])"),
         "slink_id=31",
         "ERROR",
         {"downloaded_curr"},
         1,
         true},
        {"a border quotient that overflows is a broken answer",
         info_answer("[" + head + R"(, {"int": -1}, {"int": 0}, {"int": 0}, {"int": 0}, {"int": 1},
             {"string": "n"}, {"int64": -9223372036854775808}, {"double": 1}, {"int": 1},
             {"int": 0}])"),
         "slink_id=31",
         "ERROR",
         {},
         1},
        {"a negative unit divides",
         info_answer("[" + head + R"(, {"int": -1024}, {"int": 1},
             {"string": "a"}, {"int64": 1536}, {"int": 0}, {"int": 0}, {"int": 1},
             {"string": "n"}, {"int64": -1536}, {"double": 1}, {"int": 2}, {"int": 0}])"),
         "slink_id=31",
         "",
         {"downloaded_curr", "borders"},
         1},
        {"the answer breaks off in the borders",
         scenario(R"({"rpc_service_link_info": {"fault": "break_after", "k": 25}})"),
         "slink_id=31",
         "ERROR",
         {"downloaded_curr", "downloaded_curr", "ip_groups", "ip_groups"},
         1},
        {"the call is refused",
         scenario(R"({"rpc_service_link_info": {"fault": "reject"}})"),
         "slink_id=31",
         "ERROR",
         {},
         1},
        {"a template without /WYN/db calls nothing", scenario(), "slink_id=31", "", {}, 0},
    };
    for (const Case& c : cases) {
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        // The no-db case is recognised by its name and run with "<WYN/>".
        const bool no_db = std::string(c.name).find("without /WYN/db") != std::string::npos;
        CommandRun run(core, "user_service_info", c.query, no_db ? "<WYN/>" : kCommandTemplate);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        Cells sections;
        for (int i = 1; i <= run.count("/WYN/db/row"); ++i) {
            sections.push_back(run.text("/WYN/db/row[" + std::to_string(i) + "]/row_name"));
        }
        EXPECT_EQ(sections, c.sections) << c.name;
        // The stderr line appears exactly when the case expects ERROR.
        EXPECT_EQ(run.err, *c.error ? "Exeption received while selfcare service info qury \n" : "")
            << c.name;
        EXPECT_EQ(static_cast<int>(calls_of(core, -0x4024).size()), c.calls) << c.name;
        if (std::string(c.name) == "no slink_id asks for link 0") {
            // A missing slink_id still sends its int, as 0.
            EXPECT_EQ(items_of(calls_of(core, -0x4024)[0]), R"([{"type":"int","value":0}])");
        }
        if (c.drained) {
            // The rest of the answer waits in packets of its own; drained, it leaves the next
            // call on the same client its own answer.
            SimCore small(in_small_packets(c.scenario));
            ASSERT_EQ(small.start(), 0) << small.error();
            EXPECT_EQ(next_call_after(small, "user_service_info", c.query), 0) << c.name;
        }
        // With unit -1024, the amount 1536 gives -1.5, and the border -1536 gives 1.5, truncated
        // to 1.
        if (std::string(c.name) == "a negative unit divides") {
            EXPECT_EQ(run.cells("downloaded_curr", 1), (Cells{"a", "-1.5"}));
            EXPECT_EQ(run.cells("borders", 1), (Cells{"n", "1", "1", "Sum"}));
        }
    }
}

TEST(ServiceInfoTest, BorderRowsOfOneKind) {
    auto entry = [](const char* name, int kind, long long border, double price) {
        BorderEntry e;
        e.name = name;
        e.kind = kind;
        e.border = border;
        e.price = price;
        return e;
    };
    // Two equal Max borders: the first row covers both, the second has its name alone.
    std::vector<BorderEntry> max = {entry("a", 1, 5, 1), entry("b", 1, 5, 1)};
    std::vector<std::vector<TableCell>> table;
    build_border_rows(max, table);
    ASSERT_EQ(table.size(), 2u);
    ASSERT_EQ(table[0].size(), 4u);
    // The border and price of the first row cover both rows, and Max covers the 2 rows of the
    // list.
    EXPECT_EQ(table[0][1].row_cols, "2");
    EXPECT_EQ(table[0][2].row_cols, "2");
    EXPECT_EQ(table[0][3].value, "Max");
    EXPECT_EQ(table[0][3].row_cols, "2");
    ASSERT_EQ(table[1].size(), 1u);
    EXPECT_EQ(table[1][0].row_cols, "0");
    // One Max border covers its own row.
    std::vector<BorderEntry> one = {entry("a", 1, 5, 1)};
    table.clear();
    build_border_rows(one, table);
    ASSERT_EQ(table.size(), 1u);
    // A run of one has span 0, while Max still covers the list's single row.
    EXPECT_EQ(table[0][1].row_cols, "0");
    EXPECT_EQ(table[0][3].row_cols, "1");
    // Sorted by border, signed.
    std::vector<BorderEntry> sums = {entry("p", 2, 3, 1), entry("n", 2, -3, 1),
                                     entry("z", 2, 0, 1)};
    table.clear();
    build_border_rows(sums, table);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0][0].value, "n");
    EXPECT_EQ(table[2][0].value, "p");
    for (const auto& row : table) {
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[3].value, "Sum");
    }
    // The comparison is strictly less, so equal borders are not ordered.
    EXPECT_TRUE(border_less(entry("a", 0, -1, 0), entry("b", 0, 0, 0)));
    EXPECT_FALSE(border_less(entry("a", 0, 0, 0), entry("b", 0, 0, 0)));
}

TEST(ServiceChangeTest, ChecksTheFormThenAsksTheCoreAndEchoesTheGroup) {
    // The same text as group 7's change link in the info test, so login decodes to kLogin.
    const std::string group = "&slink_id=31&item_id=7&login=a%26b%20%23c%25d%20e";
    struct Case {
        const char* name;
        std::string query;
        Cells result;
        const char* items;  // what the core received; null: no call
        Cells login, slink, item;
    } cases[] = {
        {"no password fields: the echo alone", group, {"<none>"}, nullptr, {kLogin}, {"31"}, {"7"}},
        {"the repetition alone",
         "new_password_ret=n" + group,
         {"2"},
         nullptr,
         {kLogin},
         {"31"},
         {"7"}},
        {"a colon in the new password",
         "old_password=grp-pw&new_password=a:b&new_password_ret=a:b" + group,
         {"2"},
         nullptr,
         {kLogin},
         {"31"},
         {"7"}},
        {"no slink_id",
         "old_password=dial-pw&new_password=n&new_password_ret=n",
         {"2"},
         nullptr,
         {""},
         {""},
         {""}},
        {"slink_id 0",
         "old_password=dial-pw&new_password=n&new_password_ret=n&slink_id=0",
         {"2"},
         nullptr,
         {""},
         {"0"},
         {""}},
        {"the group's password changes",
         "old_password=grp-pw&new_password=n+1&new_password_ret=n+1" + group,
         {"1"},
         R"([{"type":"int","value":31},{"type":"int","value":7},{"type":"string","value":"grp-pw"},)"
         R"({"type":"string","value":"n 1"},{"type":"string","value":"n 1"}])",
         {kLogin},
         {"31"},
         {"7"}},
        {"from the service list: item 0, the link's password",
         "old_password=d;ial/pw&new_password=n&new_password_ret=n&slink_id=35x",
         {"2"},
         R"([{"type":"int","value":35},{"type":"int","value":0},{"type":"string","value":"d;ial/pw"},)"
         R"({"type":"string","value":"n"},{"type":"string","value":"n"}])",
         {""},
         {"35x"},
         {""}},
        {"the link's password changes",
         "old_password=dial-pw&new_password=n&new_password_ret=n&slink_id=35",
         {"1"},
         R"([{"type":"int","value":35},{"type":"int","value":0},{"type":"string","value":"dial-pw"},)"
         R"({"type":"string","value":"n"},{"type":"string","value":"n"}])",
         {""},
         {"35"},
         {""}},
        {"passwords that one packet cannot carry are refused before the call",
         "old_password=grp-pw&new_password=" + std::string(33000, 'n') +
             "&new_password_ret=" + std::string(33000, 'n') + group,
         {"2"},
         nullptr,
         {kLogin},
         {"31"},
         {"7"}},
    };
    for (const Case& c : cases) {
        SimCore core(scenario());
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_service_change_pass", c.query);
        ASSERT_TRUE(run.registered);
        EXPECT_EQ(run.template_file, "user_services_change_pass.xml");
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), "") << c.name;
        EXPECT_EQ(run.data("password_change_result"), c.result) << c.name;
        EXPECT_EQ(run.data("login"), c.login) << c.name;
        EXPECT_EQ(run.data("slink_id"), c.slink) << c.name;
        EXPECT_EQ(run.data("item_id"), c.item) << c.name;
        // The three echoes close the page in every case.
        Cells order = run.children();
        EXPECT_EQ(Cells(order.end() - 3, order.end()),
                  (Cells{"data:login", "data:slink_id", "data:item_id"}))
            << c.name;
        std::vector<std::string> calls = calls_of(core, -0x4025);
        // The core receives a call exactly when the case lists what it received.
        ASSERT_EQ(calls.size(), c.items ? 1u : 0u) << c.name;
        if (c.items) {
            EXPECT_EQ(items_of(calls[0]), c.items) << c.name;
        }
    }
}

TEST(ServiceChangeTest, FailuresStillEchoTheGroup) {
    struct Case {
        const char* name;
        std::string scenario;
        const char* tmpl;
        Cells result;
        const char* error;
        // elements counts everything below /WYN/db: the result and the three echoes, or nothing
        // when there is no db node.
        int elements;
    } cases[] = {
        {"the core answers 5",
         scenario("{}",
                  R"(, "functions": {"rpc_change_service_password": {"answer": [{"int": 5}]}})"),
         kCommandTemplate,
         {"2"},
         "",
         4},
        // The request never went: the password is as it was.
        {"the call is refused",
         scenario(R"({"rpc_change_service_password": {"fault": "reject"}})"),
         kCommandTemplate,
         {"0"},
         "ERROR",
         4},
        // The request went and no answer came: whether it was changed is not known.
        {"the core hangs up after the ack",
         scenario(R"({"rpc_change_service_password": {"fault": "close_after_ack"}})"),
         kCommandTemplate,
         {"4"},
         "ERROR",
         4},
        {"the core hangs up after reading the parameters",
         scenario(R"({"rpc_change_service_password": {"fault": "break_after", "k": 0}})"),
         kCommandTemplate,
         {"4"},
         "ERROR",
         4},
        {"no /WYN/db: nothing sent or written", scenario(), "<WYN/>", {"<none>"}, "", 0},
    };
    for (const Case& c : cases) {
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_service_change_pass",
                       "old_password=dial-pw&new_password=n&new_password_ret=n&slink_id=35",
                       c.tmpl);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.data("password_change_result"), c.result) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_EQ(run.count("/WYN/db/*"), c.elements) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        if (c.elements == 0) {
            // Without the db node, the core sees no call at all.
            EXPECT_TRUE(core.events("call").empty());
        }
    }
}

// An answer that brought every item and did not end cleanly marks the page as the core's
// failure: the list shows no links; the details keep the sections written as they were read,
// as after an answer that broke off; a password change says what the core answered, but never
// that the change was done.
TEST(ServicesListTest, AnAnswerThatDoesNotEndCleanlyIsMarkedAsAFailure) {
    const char kChange[] = "old_password=dial-pw&new_password=n&new_password_ret=n&slink_id=35";
    // rows and result are what every unclean end must give. The details keep every section of a
    // full answer; a change whose answer is otherwise clean shows 3, and an answer of 5 shows 2.
    const struct {
        const char* command;
        const char* query;
        const char* function;
        std::string fields;
        Cells rows;  // the row names below /WYN/db, in order
        Cells result;
    } cases[] = {
        {"user_services_list", "", "rpc_service_links", "", {}, {"<none>"}},
        {"user_service_info",
         "slink_id=31",
         "rpc_service_link_info",
         "",
         {"downloaded_curr", "downloaded_curr", "ip_groups", "ip_groups", "borders", "borders",
          "borders", "borders", "borders", "prepaid_rate"},
         {"<none>"}},
        // Another type: the head alone is read.
        {"user_service_info", "slink_id=35", "rpc_service_link_info", "", {}, {"<none>"}},
        {"user_service_change_pass", kChange, "rpc_change_service_password", "", {}, {"3"}},
        {"user_service_change_pass",
         kChange,
         "rpc_change_service_password",
         R"(, "functions": {"rpc_change_service_password": {"answer": [{"int": 5}]}})",
         {},
         {"2"}},
    };
    for (const auto& c : cases) {
        for (const UncleanEnd& end : kUncleanEnds) {
            // unclean_call makes the function's answer end uncleanly in the way that end
            // describes.
            SimCore core(scenario(unclean_call(c.function, end), c.fields));
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, c.command, c.query);
            const std::string name =
                std::string(c.command) + " " + c.query + c.fields + ", " + end.what;
            EXPECT_EQ(run.result, 0) << name;
            // Every unclean end marks the page with ERROR, whatever was written before it.
            EXPECT_EQ(run.error(), "ERROR") << name;
            Cells rows;
            for (int i = 1; i <= run.count("/WYN/db/row"); ++i) {
                rows.push_back(run.text("/WYN/db/row[" + std::to_string(i) + "]/row_name"));
            }
            EXPECT_EQ(rows, c.rows) << name;
            EXPECT_EQ(run.data("password_change_result"), c.result) << name;
        }
    }
}

}  // namespace
}  // namespace WYN
