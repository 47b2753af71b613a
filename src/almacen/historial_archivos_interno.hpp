// For the store's worker (historial.cpp) and nothing else: the file transfers' tables on the file it
// holds.
#pragma once

#include "historial_archivos.hpp"
#include "historial_comun_interno.hpp"

// 1 for an order of the file transfers' that writes (a read is not one).
int Es_Escritura_Archivos(int tipo);
// An offer, an own offer, a taking or a deletion written: SQLITE_OK or the failure.
int Escribir_Archivos(Estado_Trabajo *t, const Pedido *p);
// The marks at the head of `pendientes`, up to the first order that is not one, in one transaction:
// how many went in (all of them or none), -1 with `r` set on failure.
int Escribir_Marcas(Estado_Trabajo *t, GPtrArray *pendientes, int *r);
// 1 when the marks at the head of `pendientes` may wait at `ahora` (monotonic) for more to go in
// with them: none is due and nothing else waits behind them.
int Marcas_Esperan(GPtrArray *pendientes, gint64 ahora);
// The room's transfers asked for by `p`, the seen offers past their time dropped first, in one
// transaction; NULL with `r` set on failure.
Archivos_Historial *Leer_Archivos(Estado_Trabajo *t, const Pedido *p, int *r);
// Nothing: what a read gets from a file that gives none.
Archivos_Historial *Archivos_Vacios();
void Liberar_Archivos(Archivos_Historial *archivos);
