// ledgerport's conversions: copy the accounting application's ids (ic_id) from the integration
// database's customers, bills and payments tables, page by page, into the billing tables users,
// invoices and payment_transactions, with a synchronisation status and time.  They run on two
// process-wide MySQL connections that the entry opens: the billing and the integration one.
#pragma once

namespace WYN {

class DBACtx;

// The two process-wide connections; null until the entry has opened them.  They live until
// the process ends.
DBACtx*& billing_connection();
DBACtx*& integration_connection();

// One conversion each; each returns the number of statements that failed.
int ConvertCustomers();
int ConvertBills();
int ConvertPayments();

}  // namespace WYN
