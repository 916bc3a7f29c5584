#include "pcsc/session.h"

#include <cstring>

int we_session_table_init(we_session_table* table) {
  memset(table, 0, sizeof *table);
  if (we_mutex_init(&table->mutex) != 0) return -1;
  table->mutex_ready = 1;
  if (we_mutex_init(&table->snapshot) != 0) {
    we_mutex_destroy(&table->mutex);
    table->mutex_ready = 0;
    return -1;
  }
  table->snapshot_ready = 1;
  return 0;
}

void we_session_table_destroy(we_session_table* table) {
  if (!table) return;
  if (table->snapshot_ready) we_mutex_destroy(&table->snapshot);
  if (table->mutex_ready) we_mutex_destroy(&table->mutex);
  table->snapshot_ready = 0;
  table->mutex_ready = 0;
}

void we_session_snapshot_lock(we_session_table* table) {
  if (table && table->snapshot_ready) we_mutex_lock(&table->snapshot);
}

void we_session_snapshot_unlock(we_session_table* table) {
  if (table && table->snapshot_ready) we_mutex_unlock(&table->snapshot);
}

void we_session_table_lock(we_session_table* table) {
  if (table && table->mutex_ready) we_mutex_lock(&table->mutex);
}

void we_session_table_unlock(we_session_table* table) {
  if (table && table->mutex_ready) we_mutex_unlock(&table->mutex);
}
