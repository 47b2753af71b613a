// One connection being set up, step by step from the main loop as its socket becomes ready: TLS or
// plain, the key exchange, the nick swap and the longest wait of each step, until the link is done
// or given up. The set-ups are started, driven and recorded by enlace.hpp; how many may run at once
// is said here, beside their table.
#pragma once

// Longest waits for a peer's answer during set-up, after which it is given up. Nothing waits on them:
// the set-up's steps are taken from the main loop as the socket becomes ready.
constexpr int ESPERA_NOMBRE_ENTRANTE_MS = 1000;  // accepting end: the peer's nick
constexpr int ESPERA_ECO_MS = 5000;              // connecting end: the echo of the key
constexpr int ESPERA_NOMBRE_SALIENTE_MS = 5000;  // connecting end: the peer's nick
constexpr int ESPERA_NEGOCIACION_MS = 5000;      // longest TLS handshake, either end
// Connections being set up at once. Calls made and calls taken have budgets of their own, so a
// flood of incoming connections never stops this copy from calling, and no one address holds more
// than a few of either.
constexpr int MAX_PENDIENTES_ENTRANTES = 64;
constexpr int MAX_PENDIENTES_SALIENTES = 36;
constexpr int MAX_PENDIENTES = MAX_PENDIENTES_ENTRANTES + MAX_PENDIENTES_SALIENTES;
constexpr int MAX_PENDIENTES_POR_DIRECCION = 4;  // both ways together

// The two ends of the key exchange alone, on a socket set up elsewhere. 1 when it succeeded.
int hand_shake1(int sock);
int hand_shake2(int sock);

// Forgets which addresses spoke TLS in this run (see Anhadir_Peer, enlace.hpp), as at start.
void Olvidar_Direcciones_Cifradas();
// Asked, as a copy calling this one presents the right key, whether `ip` may come in (0: it is
// closed before the echo, as a copy that failed the key exchange, with a line saying why).
void Set_Admitir_Entrante(int (*admitir)(const char *ip));
// What the contact book's "Conectar" is told once its connection has ended: the address and the
// contact's nick it gave, and 1 (connected and recorded) or 0 (it failed).
typedef void (*Fin_Conexion)(const char *ip, const char *nombre, int resultado);
