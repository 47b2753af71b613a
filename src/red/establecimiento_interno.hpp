// What the two pieces of connection set-up share (establecimiento.cpp, enlace.cpp): the record of a
// set-up, the table of those under way, and the steps that drive one. Only the main thread touches
// them.
#pragma once

#include <glib.h>

#include "capa_sockets.hpp"
#include "derivacion.hpp"
#include "establecimiento.hpp"
#include "net.hpp"
#include "transporte.hpp"

// ARCHIVOS: an accepted TLS call that chose the file protocol, to be handed to transferencia.hpp.
enum Fase { CONECTANDO, NEGOCIANDO, LLAVE, ECO, NICK, HECHA, ARCHIVOS, FALLIDA };

struct Pendiente {
    int socket;
    int saliente;  // 1: this end connected
    Fase fase;
    gint64 limite;  // monotonic µs: the current step fails when it passes
    Direccion_IPv4 destino;
    char ip[sizeof(Peer::ip)];
    char nombre[sizeof(Peer::nombre)];
    char llave[LONG_LLAVE];  // bytes of the key or the echo taken so far
    int leidos;
    Fin_Conexion al_terminar;  // told the outcome (the contact book's "Conectar"); NULL for others
    char contacto[sizeof(Peer::nombre)];  // the contact's nick, handed back to al_terminar
    int solo_llave;  // ends after the key exchange: no nick swap
    Transporte *t;   // TLS once it began; NULL for a plain set-up
    int visto;       // accepting end: the first byte said which of the two it is
    int escribir;    // NEGOCIANDO: TLS waits for the socket to take bytes, not for bytes
    int plano;       // connecting end: TLS was refused by a copy that speaks only plain
};

// The set-ups under way, in the order they began.
struct Tabla_Pendientes {
    Pendiente pendientes[MAX_PENDIENTES];
    int num_pendientes;
};
// The one table; each piece binds its fields once, as `pendientes` and `num_pendientes`.
Tabla_Pendientes *Get_Pendientes();

// The monotonic time (µs) `ms` from now, for a step's `limite`.
gint64 Limite_En(int ms);
// Closes the set-up's socket, ending TLS on it first when it has it; the set-up has failed.
void Fallar(Pendiente *p);
// 1 once the set-up is over: recorded, handed on as a file connection, or failed.
int Acabada(const Pendiente *p);
// What a set-up's step waits for: bytes to read, or room to write (connecting, or TLS asking).
int Quiere_Escribir(const Pendiente *p);
// Bytes TLS already took off the socket count as ready: the socket will not say so again.
int Ya_Legible(const Pendiente *p);
// 1 when the socket is ready for what the set-up's step waits for, waiting up to `ms`.
int Listo(const Pendiente *p, int ms);
// Steps taken on readiness may leave the next one's bytes already there: they run at once.
void Seguir(Pendiente *p, int listo);
