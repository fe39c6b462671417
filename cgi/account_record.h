// AccountRecord: the subscriber's account record as the core's rpc_user_info answers it, shared
// by the account information page and the start page. Cores send it in one of two layouts,
// told apart by the size of the fifth item: the 25-item one carries the credit there (a double),
// the 22-item one the blocking state (an int), and lacks the internet status and the VAT rate.
#pragma once

#include <ctime>
#include <string>

namespace WYN {

class DexoClient;

struct AccountRecord {
    int layout = 0;  // 22 or 25: the items read
    int id = 0;
    std::string login;
    int basic_account = 0;
    double balance = 0;
    double credit = 0;  // 25 only
    int blocked = 0;
    time_t created = 0;
    std::string full_name;
    int int_status = 0;   // 25 only
    double vat_rate = 0;  // 25 only
};

// Reads the items of the record in the layout the core sent; throws the client's int.
void read_account_record(DexoClient& client, AccountRecord& record);

// The creation date as the account pages show it: "undefined" for 0, else the ctime text.
std::string create_date_text(time_t t);

}  // namespace WYN
