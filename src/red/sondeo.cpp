/*
 * Runs one network tick: set-ups step forward first, then listening socket and peers are polled.
 */
#include "sondeo.hpp"

#include "enlace.hpp"
#include "net.hpp"

void Recivir_Todos()
{
    Avanzar_Pendientes();
    Sondear_Peers(Aceptar_Peer);
}
