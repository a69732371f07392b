#include "core/Types.h"

#include "common/Types.h"

namespace Core {

namespace Detail {

void RollbackQuietly(General::TSQLiteDB& db) noexcept {
  if (!db.InTransaction()) return;
  try {
    db.RollbackTrans();
  } catch (...) {
    // SQLite may have rolled back on its own already.
  }
}

void FreeQueryQuietly(General::TSQLiteDB& db) noexcept {
  try {
    db.FreeQuery();
  } catch (...) {
    // The statement is finalized either way; its last error is not the one to report.
  }
}

}  // namespace Detail

}  // namespace Core
