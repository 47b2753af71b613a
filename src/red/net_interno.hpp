// Between the peer table (net.cpp) and connection set-up (enlace.cpp), and nothing else: a set-up
// puts its finished link into the table through these. The table never calls the set-ups: the
// poll (sondeo.hpp) drives both.
#pragma once

#include "net.hpp"
#include "transporte.hpp"

// The listening socket's handle, as Inicia_Socket left it (look at is_Escuchando first).
int Socket_Escucha();
// The socket's transport; NULL when it has none yet (a plain link gets one on first use).
Transporte *Buscar_Transporte(int sock);
// From now on the link on the transport's socket is read and written through it.
void Poner_Transporte(Transporte *t);
// Closes a link, ending TLS on it first when it has it; a record of it stays in the table.
void Cerrar_Conexion(int sock);
// Logs, announces and records a peer whose set-up is over. The caller has checked there is room,
// so no peer is ever announced without being recorded.
void Registrar_Peer(int sock, const char *ip, const char *nombre, int cifrado);
// Two links with the copy of record `indice`: the record follows `sock` and its old link is
// closed, or (Cerrar_Repetida) `sock` is closed. Either way what the closed one carried goes to
// the record, so a line sent on it is not lost.
void Cambiar_Conexion_Peer(int indice, int sock);
void Cerrar_Repetida(int indice, int sock);
// The table changed between two polls (a peer added or lost): whoever registered with
// Set_Aviso_Registro draws the list again now.
void Avisar_Cambio_Lista();
