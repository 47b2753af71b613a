// Connection set-up: from a call taken off the listen queue, or one this copy starts, until the
// finished link is in the peer table (net.hpp) or given up. TLS or plain, the key exchange, the nick
// swap, the time-outs and the limits, and what happens to a second link with a copy already linked.
#pragma once

// Longest waits for a peer's answer during set-up, after which it is given up. Nothing waits on them:
// the set-up's steps are taken from the main loop as the socket becomes ready.
constexpr int ESPERA_NOMBRE_ENTRANTE_MS = 1000;  // accepting end: the peer's nick
constexpr int ESPERA_ECO_MS = 5000;              // connecting end: the echo of the key
constexpr int ESPERA_NOMBRE_SALIENTE_MS = 5000;  // connecting end: the peer's nick
// Connections being set up at once. Calls made and calls taken have budgets of their own, so a
// flood of incoming connections never stops this copy from calling, and no one address holds more
// than a few of either.
constexpr int MAX_PENDIENTES_ENTRANTES = 64;
constexpr int MAX_PENDIENTES_SALIENTES = 36;
constexpr int MAX_PENDIENTES = MAX_PENDIENTES_ENTRANTES + MAX_PENDIENTES_SALIENTES;
constexpr int MAX_PENDIENTES_POR_DIRECCION = 4;  // both ways together
constexpr int MAX_ACEPTADAS_POR_PASO = 32;       // connections taken off the listen queue at once
constexpr int PASO_PENDIENTES_MS = 10;           // how often set-ups are looked at while there are any

// The two ends of the key exchange alone, on a socket set up elsewhere. 1 when it succeeded.
int hand_shake1(int sock);
int hand_shake2(int sock);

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
// Forgets which addresses spoke TLS in this run (see Anhadir_Peer), as at start.
void Olvidar_Direcciones_Cifradas();
// Asked, as a set-up with `ip` that gave the nick `nombre` ends, for the record of a connection with
// the same copy (-1: none, record it as usual). Only a record from the same address counts: a copy
// elsewhere that gives the same nick is another peer, never a reason to close a link. Of two such
// connections a TLS one beats a plain one, and otherwise the one both ends agree on stays; the
// other is closed unseen, what it held handed on to the record.
void Set_Buscar_Misma_Copia(int (*buscar)(const char *ip, const char *nombre));
// Asked, as a copy calling this one presents the right key, whether `ip` may come in (0: it is
// closed before the echo, as a copy that failed the key exchange, with a line saying why).
void Set_Admitir_Entrante(int (*admitir)(const char *ip));

// Takes the connections waiting on the listening socket (net.hpp), each into a set-up of its own.
void Aceptar_Peer();
// One step of every set-up whose socket is ready or whose wait is over, then the ended ones are
// recorded or dropped. The poll calls it, and so does a short timer while there are set-ups.
void Avanzar_Pendientes();
// What the contact book's "Conectar" is told once its connection has ended: the address and the
// contact's nick it gave, and 1 (connected and recorded) or 0 (it failed).
typedef void (*Fin_Conexion)(const char *ip, const char *nombre, int resultado);
// The contact book's "Conectar": connects to `ip` in the background like the room does, with the
// same lines, and calls `al_terminar` when the set-up ends, however it ends (cancelled included).
// Only while the built-in key is in use, which every copy holds, and "Solo conexiones cifradas" is
// off does it call again in plain a copy that closed on the TLS greeting without a word, unless
// that address spoke TLS before in this run.
// 0 when it could not even start: then nothing is called. A second call while one with `ip` is
// under way starts nothing; the first one's answer comes.
int Anhadir_Peer(const char *ip, const char *nombre, Fin_Conexion al_terminar);
