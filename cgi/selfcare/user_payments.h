// The payment pages of selfcare: "user_payments", the payments of a period with the names of
// their kinds (rpc_payments_list, rpc_payments_info, rpc_tpayments_info); "user_replenish",
// a card credited to one of the subscriber's accounts (rpc_pay_by_card) and the account list;
// "user_invoice", its template alone; "user_invoice_show", the invoice data for a sum
// (rpc_invoice_requisites).
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Payments : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_PaymentsReplenish : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_PaymentsInvoice : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_PaymentsInvoiceShow : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
