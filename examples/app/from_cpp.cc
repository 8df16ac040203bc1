// The example's database used from C++: quil.h is a C header, included in
// an extern "C" block, and the ten generated files are compiled as C by the
// C compiler. It formats a RAM device, writes a bed and three readings and
// reads them back through the example's named query.

extern "C" {
#include "quil.h"
#include "ram_flash.h"
}

#include <cstdio>
#include <cstring>

namespace {

quil_db_t db;
ram_flash_t flash;
quil_query_readings_of_bed_iter_t readings;

quil_status_t AddReadings(quil_txn_t* txn, void*) {
  for (uint32_t id = 1; id <= 3; ++id) {
    quil_reading_row_t row{};
    row.id = id;
    row.bed_id = 1;
    row.taken_at = 1000 + id * 60;
    row.moisture = static_cast<uint8_t>(40 + id);
    const quil_status_t st = quil_reading_insert(txn, &row);
    if (st != QUIL_OK) return st;
  }
  return QUIL_OK;
}

quil_status_t CountReadings(quil_txn_t* txn, void* ctx) {
  auto* count = static_cast<unsigned*>(ctx);
  quil_query_readings_of_bed_row_t row;
  quil_status_t st = quil_query_readings_of_bed_open(txn, 1, 0, &readings);
  while (st == QUIL_OK) {
    st = quil_query_readings_of_bed_next(txn, &readings, &row);
    if (st == QUIL_OK) ++*count;
  }
  return st == QUIL_DONE ? QUIL_OK : st;
}

}  // namespace

int main() {
  ram_flash_init(&flash);
  if (quil_format(&db, ram_flash_read, ram_flash_erase, ram_flash_write, &flash, nullptr,
                  UINT64_C(0x67726e6863700001)) != QUIL_OK) {
    return 1;
  }
  quil_bed_row_t bed{};
  bed.id = 1;
  std::strncpy(bed.name, "basil", sizeof(bed.name));
  bed.target = 50;
  unsigned count = 0;
  if (quil_bed_insert_auto(&db, &bed) != QUIL_OK ||
      quil_transaction_write(&db, AddReadings, nullptr) != QUIL_OK ||
      quil_transaction_read(&db, CountReadings, &count) != QUIL_OK) {
    return 2;
  }
  std::printf("%u readings of bed 1\n", count);
  return count == 3 ? 0 : 3;
}
