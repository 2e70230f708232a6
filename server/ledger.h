#pragma once
// The quota ledger: per client address, the current window's start and the
// bytes moved in it, kept where a restart of the server finds them. This
// interface is all the server knows of it, so the store behind it (one
// SQLite file today) can become a database that several servers share.

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct LedgerRecord {
    std::uint32_t address = 0;      // IPv4, host byte order
    std::int64_t window_start = 0;  // wall-clock seconds; 0: no window
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    bool exhausted = false;
};

struct Ledger;

// Opens (creating and migrating when needed) the ledger at `path`; null with
// `*error` set when it cannot.
Ledger* ledger_open(const std::string& path, std::string* error);
// Every record the ledger holds.
bool ledger_load(Ledger* ledger, std::vector<LedgerRecord>* records, std::string* error);
// Writes the records (replacing those of the same addresses) in one
// transaction: all of them or none.
bool ledger_store(Ledger* ledger, const std::vector<LedgerRecord>& records, std::string* error);
// Closes the ledger; null is allowed.
void ledger_close(Ledger* ledger);

}  // namespace tarn
