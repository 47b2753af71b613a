// One room: this copy joins by itself every copy found on the local network with the same key, so
// that everyone there is in one conversation. Between two copies there is one connection: the one
// with the lower address calls; the other calls only when nothing came after a while.
#pragma once

constexpr int SALA_ESPERA_INICIAL_MS = 2000;  // back-off before calling an address again
constexpr int SALA_ESPERA_MAXIMA_MS = 60000;  // the back-off doubles up to this
constexpr int SALA_GRACIA_MS = 5000;          // the higher address waits this long to be called first
constexpr int SALA_MAX_INTENTOS = 16;         // calls under way at once
constexpr int SALA_RECUERDO_MS = 600000;      // an address's back-off is kept this long after its copy stops announcing
constexpr int SALA_AUSENCIA_MS = 1000;        // a copy missing from the found table this long has gone
constexpr int SALA_AVISO_MS = 10000;          // a copy found and not linked this long is said in the conversation

// Hooks the room into the network; once, at start-up.
void Iniciar_Sala();
// Told once, with its announced name and address, of a copy found with this key that could not be
// linked for SALA_AVISO_MS; the window says so in the conversation.
void Set_Aviso_Sin_Enlace(void (*aviso)(const char *nombre, const char *ip));
// Once a tick: calls the copies found that are not connected and may be called now.
void Seguir_Sala();
// The user closed the link with the peer at `ip` called `nombre`: the room calls that copy no more,
// and takes no call from it, until its announcement goes and comes again (it restarted) or
// Sala_Readmitir. 1 when it was a copy found on the network.
int Sala_Apartar(const char *ip, const char *nombre);
// Addresses the room calls besides the copies found (members learned from other members), as it
// calls those, but with no notice when they cannot be linked: `destino(i)` gives the i-th (NULL
// past the last); `fuera(ip)` is 1 for an address never to be let in.
constexpr int SALA_MAX_OTROS_DESTINOS = 100;
void Set_Otros_Destinos(const char *(*destino)(int i), int (*fuera)(const char *ip));
// The user connects to `ip` by hand: the room may call that copy again.
void Sala_Readmitir(const char *ip);
