// Members share members: over the framed protocol every copy tells its framed peers the members it
// is linked with (address, port and author id), so that one room spans routers that discovery does
// not cross. An address learned so, only ever from an encrypted framed member, is called by the room
// as a found copy is (sala.hpp): TLS only, on the same back-off and within the same caps. Members
// linked with across a router (or by hand) are remembered in the history for MIEMBRO_VIGENTE and
// called again at start; with the history off, for the run.
#pragma once

#include <cstddef>

#include "tramas.hpp"

constexpr int MAX_MIEMBROS_APRENDIDOS = 100;      // addresses learned and called, at most
constexpr int MAX_MIEMBROS_APARTADOS = 100;       // members put out by the user, remembered
constexpr int MAX_TRAMAS_MIEMBROS_POR_SEGUNDO = 10;  // from one link; more drops it
constexpr int MS_ENTRE_LISTAS = 200;              // one's list goes out at most this often

// Hooks the module into the framed links, the history and the room; once, at start-up, after the
// framed protocol and before the history opens.
void Iniciar_Miembros();
// The room changed (a new key): what was learned of the old one is forgotten.
void Miembros_Nueva_Sala();
// The user closed the link with the member at `ip` ("Eliminar peer"): it is forgotten, never
// called, learned or let in again, across restarts, until the user connects to it by hand
// (Miembros_Readmitir). A copy found on this network is the room's business alone: 0 then.
int Miembros_Apartar(const char *ip);
void Miembros_Readmitir(const char *ip);

// The author id the framed link on `sock` gave with its member list: 1, or 0 when it gave none yet.
int Miembros_Autor_De(int sock, Id_Autor *autor);
// The address of the member linked now under the author id `autor` (as its link gave it): 1 with
// the address in `ip` (`tam` bytes), or 0 when no link gave that id.
int Miembros_Ip_De_Autor(const Id_Autor *autor, char *ip, std::size_t tam);
