// The links that speak the framed protocol (parlox/2): each chat line goes with its identity, and
// what goes on them is decided by `difusion` (which lines go where, what each copy is told and
// asks for); each peer's away mode travels with them. Here: the identity of one's own lines, the
// lines said before it came, the room's change, and the links themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tramas.hpp"

constexpr int MAX_PRESENCIAS_POR_SEGUNDO = 10;  // away/back changes from one peer; more drops it

// A line that came by a framed link, new to this copy: shown by the caller. `atrasada` when it
// came by catch-up rather than live from its author.
typedef void (*Al_Llegar_Linea)(const Linea_Trama *l, int atrasada, int cifrada);
// A peer's away mode changed: the peer list is to be drawn again.
typedef void (*Al_Cambiar_Presencia)();

// Ties the module to the display. The identity of one's lines comes from the history as it opens
// (call this before), with the lines it holds of the last day; with the history off, an author id
// is drawn for the run. Lines said before it comes, or before the history has reserved their
// numbers on disk, wait in memory and are numbered and sent then.
void Iniciar_Enmarcado(Al_Llegar_Linea al_llegar, Al_Cambiar_Presencia al_presencia);
// At quit: every link is told gone (Set_Al_Cambiar_Enlace) and its state let go; nothing more is sent.
// The numbers reserved and unused go back to the history, behind the lines still queued for it.
void Terminar_Enmarcado();
// The room changed (a new key): what is held of the old one is forgotten; numbering goes on. What
// this copy holds of the new room comes from the history, read by its worker; until it comes (at
// most MS_MAX_IDENTIDAD) the framed links are told nothing and one's own lines wait.
void Enmarcado_Nueva_Sala();

// One's own line: numbered, held (and stored, `cifrada` when every link it went on runs inside
// TLS), and sent to every framed peer.
void Enmarcado_Decir(const char *nick, const char *texto, int cifrada);
// One's own away mode, told to every framed peer now and to each new one.
void Enmarcado_Presencia(int fuera);
// 1 while the framed peer on `sock` is away.
int Enmarcado_Fuera(int sock);

// Another module's frames: those of `tipo` that come on a framed link are handed to `al_leer`
// (-1 drops the link). One module a type.
typedef int (*Al_Leer_Otra_Trama)(int sock, const std::uint8_t *carga, std::size_t largo);
void Enmarcado_Otra_Trama(std::uint8_t tipo, Al_Leer_Otra_Trama al_leer);
// 1 when the line (`autor`, `secuencia`) was shown in this run already. Answered only until
// Enmarcado_Anteriores_Vistas: the history's earlier lines, shown once at start, skip those.
int Enmarcado_Ya_Mostrada(const std::uint8_t *autor, std::uint64_t secuencia);
void Enmarcado_Anteriores_Vistas();
// This copy's author id; NULL until the identity came (from the history, or drawn).
const Id_Autor *Enmarcado_Autor_Propio();
// Told after a framed link came (`alta` 1) or went (0); each module that asks is told, in the
// order they asked.
void Set_Al_Cambiar_Enlace(void (*al_cambiar)(int sock, int alta));
// A whole frame (header included) to the framed link on `sock`; one that cannot take it is
// dropped. 0, or -1 when there is no such link or it was dropped.
int Enmarcado_Enviar(int sock, const std::uint8_t *trama, std::size_t largo);

// What net calls, once the caller hands these to it: a framed link on `sock` was recorded, `n`
// bytes came on it (-1: the link broke a rule and is to be dropped), it is gone.
void Enmarcado_Alta(int sock);
int Enmarcado_Recibir(int sock, const void *bytes, std::size_t n);
void Enmarcado_Baja(int sock);
