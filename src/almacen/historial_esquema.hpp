// The history file's schema: its tables, brought to this program's version by numbered migrations
// whatever version a file has, and the installation's author id kept in it. For the store, which
// opens the file (historial.cpp).
#pragma once

#include <glib.h>
#include <sqlite3.h>

// A new author id of LONG_AUTOR_HISTORIAL bytes (historial_comun.hpp), never drawn twice.
void Sacar_Autor(guint8 *autor);
// WAL, then the migrations the file lacks. The result code of the first failure, or SQLITE_OK.
// `*posterior` set (and nothing changed) when a later program's schema is there; `*autor_nuevo`
// set when the file was given an author id just now.
int Preparar(sqlite3 *db, int *posterior, int *autor_nuevo);
// The file's author id, put in when it has none (a file of this version whose row went: `*nuevo`
// set), and the highest number reserved under it: SQLITE_OK or the failure.
int Autor_Del_Fichero(sqlite3 *db, guint8 *autor, guint64 *reservada, int *nuevo);
// A newly drawn author id for the file, in `autor`, with nothing reserved under it: the old one's
// numbers may be in use beyond what the file knows. SQLITE_OK or the failure.
int Cambiar_Autor(sqlite3 *db, guint8 *autor);
// The numbers of `autor` reserved up to `hasta` (never lowered), or with `devolver` those above
// `hasta` given back; nothing when `autor` is not the file's (it was set aside since). SQLITE_OK
// or the failure.
int Escribir_Reserva(sqlite3 *db, const guint8 *autor, guint64 hasta, int devolver);
