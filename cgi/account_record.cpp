// Reading of the account record in either layout.
#include "cgi/account_record.h"

#include "dexo/dexo_client.h"

namespace WYN {

void read_account_record(DexoClient& client, AccountRecord& r) {
    r.id = client.get_int();
    r.login = client.get_string();
    r.basic_account = client.get_int();
    r.balance = client.get_double();
    size_t size = 0;
    const int rc = client.stream().try_peek_size(size);
    if (rc != 0) {
        throw rc;
    }
    // Any size but the credit's is read as the blocking state, whose get refuses a wrong one.
    r.layout = size == sizeof(double) ? 25 : 22;
    if (r.layout == 25) {
        r.credit = client.get_double();
    }
    r.blocked = client.get_int();
    r.created = client.get_time();
    client.get_time();
    for (int i = 0; i < 3; ++i) {
        client.get_int();
    }
    r.full_name = client.get_string();
    for (int i = 0; i < 9; ++i) {
        client.get_string();
    }
    client.get_int();
    client.get_string();
    if (r.layout == 25) {
        r.int_status = client.get_int();
        r.vat_rate = client.get_double();
    }
}

std::string create_date_text(time_t t) {
    if (t == 0) {
        return "undefined";
    }
    char buf[64];
    if (ctime_r(&t, buf) == nullptr) {
        return "undefined";
    }
    return buf;
}

}  // namespace WYN
