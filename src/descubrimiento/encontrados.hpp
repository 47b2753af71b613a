// The copies found on the network as the main thread holds them: the table discovery's worker sent
// last, which changes only while the main loop runs, and the rows of it the contact book offers.
#pragma once

#include "agenda.hpp"
#include "net.hpp"

constexpr int MAX_ENCONTRADOS = 100;  // announcements come from anyone: the table never grows past this
constexpr int TAM_IP_ENCONTRADO = 16;  // "255.255.255.255" and the terminator

struct Encontrado {
    char nombre[TAM_CAMPO_CONTACTO];  // the announced name in display form
    char ip[TAM_IP_ENCONTRADO];       // dotted-decimal IPv4
};

struct Tabla_Encontrados {
    Encontrado encontrados[MAX_ENCONTRADOS];
    int num_encontrados;  // in the order they were resolved, the latest last
};

const Tabla_Encontrados *Get_Encontrados();
// Grows by one on every change of the table; a reader compares it with the value it last saw.
unsigned Get_Cambios_Encontrados();
// The found copy at `ip` that was resolved last, its name copied into `nombre`
// (TAM_CAMPO_CONTACTO): its index, or -1 if none.
int Busca_Encontrado_ip(const char *ip, char *nombre);

// The copies found on the network that the book offers besides its entries: not saved (same
// address), not connected, and each address once, as the copy resolved there last announced it
// (an older announcement naming that address never hides a newer one). Copies into `filas`
// (MAX_ENCONTRADOS of room) in the order of `tabla`; returns how many.
int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, const Tabla_Encontrados *tabla, Encontrado *filas);

// Discovery alone changes the table, on the main loop: the table its worker sent last in place of
// the one held, or none once it stops. Every change grows the counter above.
void Poner_Encontrados(const Tabla_Encontrados *tabla);
void Vaciar_Encontrados();
