// For the store (historial.cpp) and nothing else: what its worker does with lines on the file it
// holds, and the main thread's reading connection, which goes when the history closes.
#pragma once

#include "historial_comun_interno.hpp"

// Frees a Linea_Historial: the free function of every array of them.
void Liberar_Linea(gpointer dato);
// Newest first to oldest first, or the other way.
void Invertir(GPtrArray *lineas);
// Called after each row a read appends to `lineas`; it may take the rows out of the array.
typedef void (*Al_Leer_Fila)(GPtrArray *lineas, void *datos);
// A page of the room's lines, newest first, `cada` told of each row as it is read; NULL on failure.
GPtrArray *Leer_Pagina(sqlite3 *db, const guint8 *huella, const char *busqueda, gint64 antes, int n,
                       Al_Leer_Fila cada = NULL, void *datos = NULL);
// The highest number of `autor`'s lines in room `sala`, 0 when none; -1 on failure.
gint64 Ultima_Secuencia(sqlite3 *db, gint64 sala, const guint8 *autor);
// The room's identified lines written since `desde` (author time), the newest `n`, oldest first;
// NULL on failure.
GPtrArray *Lineas_Recientes(sqlite3 *db, gint64 sala, gint64 desde, int n);
// The lines at the head of `pendientes`, up to the first order that is not a line, in one
// transaction: how many went in (all of them or none), -1 with `r` set on failure.
int Escribir_Lineas(Estado_Trabajo *t, GPtrArray *pendientes, int *r);
// Deletes every line of the room and compacts the file: SQLITE_OK or the failure.
int Borrar_Sala(Estado_Trabajo *t, const guint8 *huella);
// Lets go of the main thread's reading connection (Buscar_Historial opens it again when asked).
void Cerrar_Lectura();
