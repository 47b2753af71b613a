// Whether the history file goes on from the one this installation last numbered its lines under. A
// small file beside it (historial.sqlite3.reserva) records the file's author id and the numbers
// that may have been used under it; a file restored from a backup, or put there from elsewhere,
// holds a lower reservation (or another id) than that record, and its id is then not to be used
// again. For the store's worker (historial.cpp), the one copy that holds the author id.
#pragma once

#include <glib.h>

// 1 when the record beside `ruta` names `autor` with at most `reservada` numbers: every number the
// record says may have been used is within the file's reservation. 0 when it does not, or there is
// no record to tell.
int Continuidad_Probada(const char *ruta, const guint8 *autor, guint64 reservada);
// Records `autor` with `reservada` beside `ruta`, flushed and put in place whole. The record must
// never say more than the file holds, or the next start takes it for a restored file (only
// harmless: a new id): a reservation raised is recorded after the file has it, one given back
// before. 0 (told on standard output) on failure.
int Anotar_Reserva(const char *ruta, const guint8 *autor, guint64 reservada);
