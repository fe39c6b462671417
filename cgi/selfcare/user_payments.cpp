// The commands "user_payments", "user_replenish", "user_invoice" and "user_invoice_show".
#include "cgi/selfcare/user_payments.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_Payments, Cmd> payments_prototype;
Prototype<user_PaymentsReplenish, Cmd> replenish_prototype;
Prototype<user_PaymentsInvoice, Cmd> invoice_prototype;
Prototype<user_PaymentsInvoiceShow, Cmd> invoice_show_prototype;

constexpr int rpc_payments_info = -0x4012;
constexpr int rpc_invoice_requisites = -0x4022;
constexpr int rpc_tpayments_info = -0x4029;
constexpr int rpc_payments_list = -0x4037;
constexpr int rpc_accounts_list = -0x4055;
constexpr int rpc_pay_by_card = -0x4205;

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

int user_Payments::register_self() {
    return CmdRegistrar::instance()->add("user_payments", "user_payments.xml", this);
}

int user_Payments::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    // With no db node there is nowhere to write, so the method returns before any call; the tests
    // expect a template of "<WYN/>" to make none.
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    // Both stay -1 until add_period_frame reads a full period; when it returns false the page
    // keeps only the frame it wrote and the core is not called.
    time_t start = -1;
    time_t end = -1;
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    try {
        // The names of the payment kinds; of an id listed twice the later name holds.
        std::map<int, std::string> names;
        // The kind names come first so that each payment's kind code can be replaced below; a
        // throw here skips both later calls, so the core sees only one.
        client.call(rpc_payments_list);
        const int n = client.get_int();
        for (int i = 0; i < n; ++i) {
            const int id = client.get_int();
            // Read only to stay in step with the answer: an item is id, string, name and two
            // doubles, as in the entry [1, "c", "Cash", 0, 0].
            client.get_string();
            std::string name = client.get_string();
            client.get_double();
            client.get_double();
            names[id] = std::move(name);
        }
        end_answer(client);

        client.call(rpc_payments_info);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        // The first int of the answer is read and dropped; the count follows it, and a zero or
        // negative count reads no payment.
        client.get_int();
        const int m = client.get_int();
        Rows payments;
        for (int i = 0; i < m; ++i) {
            // Two times, two amounts with two decimals (118.586 gives "118.59"), the kind's name
            // or, for a code missing from names, the code itself (7 gives "7"), then two strings.
            std::vector<std::string> row(7);
            const time_t first = client.get_time();
            const time_t second = client.get_time();
            format_time(&first, row[0]);
            format_time(&second, row[1]);
            row[2] = format_double("%.2f", client.get_double());
            row[3] = format_double("%.2f", client.get_double());
            const int code = client.get_int();
            auto name = names.find(code);
            row[4] = name != names.end() ? name->second : format_int(code);
            row[5] = client.get_string();
            row[6] = client.get_string();
            payments.push_back(std::move(row));
        }
        end_answer(client);
        // Added only after the whole answer was read, so payments that break off add no row, while
        // a later failure of rpc_tpayments_info keeps these.
        add_rows(payments, "accounts_payments_info", db);

        client.call(rpc_tpayments_info);
        Rows tpayment;
        // Any nonzero flag gives the single row, 5 as well as 1: three times, a time of 0 showing
        // as "00:00:00 1/1/1970", then two amounts.
        if (client.get_int() != 0) {
            std::vector<std::string> row(5);
            for (int i = 0; i < 3; ++i) {
                const time_t t = client.get_time();
                format_time(&t, row[i]);
            }
            row[3] = format_double("%.2f", client.get_double());
            row[4] = format_double("%.2f", client.get_double());
            tpayment.push_back(std::move(row));
        }
        end_answer(client);
        add_rows(tpayment, "accounts_tpayment", db);
    } catch (int) {
        // Rows and data written before the throw stay on the page; set_error only marks it.
        set_error(db);
    }
    return 0;
}

int user_PaymentsReplenish::register_self() {
    return CmdRegistrar::instance()->add("user_replenish", "user_payments_replenish.xml", this);
}

int user_PaymentsReplenish::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    const std::string card_number = param(params, "card_number");
    const std::string secret = param(params, "secret");
    int account = 0;
    // The tests expect an account that does not convert, or lies beyond int, to leave account at
    // 0, which is then logged and selects no account.
    const int account_rc = checked_text_to_int(param(params, "account"), account);
    fprintf(stderr, "account_id:%d\n", account);

    if (!card_number.empty() && !secret.empty()) {
        // A number that int cannot hold would reach the core cut, as another card or account;
        // neither that nor a text without digits is sent.
        int number = 0;
        // The tests expect trailing letters to pass, so "1234abc" is sent as 1234, while "x1" or
        // "4295090752" sends nothing and the result stays "0".
        const bool numbers = checked_text_to_int(card_number, number) == 0 && account_rc == 0;
        // The answer is not read: whether the core took the card shows on the account.
        // "1": sent, and the core ended its answer; "0": the card never left; "2": it went
        // out, but the answer did not end cleanly, so whether the core took it is not known.
        const char* result = "0";
        if (numbers) {
            // A secret that one packet cannot carry is refused before the call.
            const Sent sent = send_request(client, rpc_pay_by_card, db, [&] {
                client.put_int(account);
                client.put_int(number);
                client.put_string(secret);
            });
            if (sent == Sent::ended) {
                result = "1";
            } else if (sent == Sent::not_ended) {
                result = "2";
            }
        }
        // The card number is echoed as typed, even when it was not sent, and written before the
        // result, the order in which the page shows them.
        add_data({card_number}, "replenish_result_sum", db);
        add_data({result}, "replenish_result", db);
    }

    time_t start = -1;
    time_t end = -1;
    // Without a full period both ends become the current time, so the date selectors show now.
    get_period(params, start, end);
    if (start == -1) {
        start = end = time(nullptr);
    }
    add_period(start, end, db);

    std::vector<int> ids;
    try {
        // Each account is an id followed by two doubles, as in [5001, 12.5, 0.0]; only the id is
        // kept.
        client.call(rpc_accounts_list);
        const int n = client.get_int();
        for (int i = 0; i < n; ++i) {
            ids.push_back(client.get_int());
            client.get_double();
            client.get_double();
        }
        end_answer(client);
    } catch (int code) {
        // Only logged: the ids read before the failure stay, and the page gets no error mark.
        fprintf(stderr, "Exeption(%d)received while selfcare accounts list query\n", code);
    }
    // Written even when ids is empty; an account that is not among the ids, such as -5 or 0,
    // selects none.
    add_accounts(ids, account, db);
    return 0;
}

int user_PaymentsInvoice::register_self() {
    return CmdRegistrar::instance()->add("user_invoice", "user_payments_invoice.xml", this);
}

int user_PaymentsInvoice::run(xmlDocPtr, CgiParams&, DexoClient&, Page&) {
    return 0;
}

int user_PaymentsInvoiceShow::register_self() {
    return CmdRegistrar::instance()->add("user_invoice_show", "user_payments_invoice_show.xml",
                                         this);
}

int user_PaymentsInvoiceShow::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    // strtod with no end pointer takes the leading number; "abc" and an empty text give 0, which
    // the check below refuses.
    const double sum = strtod(param(params, "sum").c_str(), nullptr);
    // Not a finite number (inf, nan, 1e999) is no sum either.
    if (!std::isfinite(sum) || !(sum > 0)) {
        return 0;
    }
    try {
        client.call(rpc_invoice_requisites);
        // Read in the core's order and written as soon as read, so a break-off keeps what came
        // before; psum comes from the query, not the answer.
        add_data({client.get_string()}, "full_name", db);
        add_data({client.get_string()}, "actual_address", db);
        add_data({client.get_string()}, "juridical_address", db);
        add_data({format_int(client.get_int())}, "basic_account", db);
        add_data({format_default(sum)}, "psum", db);
        for (const char* var : {"payment_recv", "inn", "bank_account", "bank_name", "bank_city",
                                "bank_bic", "bank_ks"}) {
            add_data({client.get_string()}, var, db);
        }
        end_answer(client);
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
