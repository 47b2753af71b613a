// One room: this copy joins by itself every copy found on the local network with the same key, so
// that everyone there is in one conversation. Between two copies there is one connection: the one
// with the lower address calls; the other calls only when nothing came after a while.
#pragma once

constexpr int SALA_ESPERA_INICIAL_MS = 2000;  // back-off before calling an address again
constexpr int SALA_ESPERA_MAXIMA_MS = 60000;  // the back-off doubles up to this
constexpr int SALA_GRACIA_MS = 5000;          // the higher address waits this long to be called first
constexpr int SALA_MAX_INTENTOS = 16;         // calls under way at once

// Hooks the room into the network; once, at start-up.
void Iniciar_Sala();
// Once a tick: calls the copies found that are not connected and may be called now.
void Seguir_Sala();
