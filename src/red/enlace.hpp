// Connection set-up as a whole: from a call taken off the listen queue, or one this copy starts, until
// the finished link is in the peer table (net.hpp) or given up, and what happens to a second link with
// a copy already linked. The steps of each set-up, TLS or plain, the key exchange, the nick swap, the
// time-outs, and the limits on them are in establecimiento.hpp.
#pragma once

#include "establecimiento.hpp"

constexpr int MAX_ACEPTADAS_POR_PASO = 32;  // connections taken off the listen queue at once
constexpr int PASO_PENDIENTES_MS = 10;      // how often set-ups are looked at while there are any

// Connections being set up run step by step from the main loop, on their sockets' readiness, each
// wait bounded by the time-outs: nothing here waits.
// Starts connecting to `ip` (dotted IPv4) in the background; it ends like a connection from the
// contact book, with the same lines, announcement and record, but over TLS only: a copy found on the
// network speaks it, and the group key never goes out in plain to whoever answers. 0 when it could
// not even start.
int Conectar_Peer_Fondo(const char *ip);
int Num_Pendientes();
int Num_Pendientes_Salientes();  // the calls this copy made that are still being set up
int Pendiente_Con(const char *ip);  // 1 while a set-up with `ip`, either way, is under way
void Cancelar_Pendientes();         // closes them all, recording nothing
// Asked, as a set-up with `ip` that gave the nick `nombre` ends, for the record of a connection with
// the same copy (-1: none, record it as usual). Only a record from the same address counts: a copy
// elsewhere that gives the same nick is another peer, never a reason to close a link. Of two such
// connections a TLS one beats a plain one, and otherwise the one both ends agree on stays; the
// other is closed unseen, what it held handed on to the record.
void Set_Buscar_Misma_Copia(int (*buscar)(const char *ip, const char *nombre));

// Takes the connections waiting on the listening socket (net.hpp), each into a set-up of its own.
void Aceptar_Peer();
// One step of every set-up whose socket is ready or whose wait is over, then the ended ones are
// recorded or dropped. The poll calls it, and so does a short timer while there are set-ups.
void Avanzar_Pendientes();
// The contact book's "Conectar": connects to `ip` in the background like the room does, with the
// same lines, and calls `al_terminar` when the set-up ends, however it ends (cancelled included).
// Only while the built-in key is in use, which every copy holds, and "Solo conexiones cifradas" is
// off does it call again in plain a copy that closed on the TLS greeting without a word, unless
// that address spoke TLS before in this run.
// 0 when it could not even start: then nothing is called. A second call while one with `ip` is
// under way starts nothing; the first one's answer comes.
int Anhadir_Peer(const char *ip, const char *nombre, Fin_Conexion al_terminar);
