// The table of found copies on the main thread, and the contact book's rows of it.
#include "encontrados.hpp"

#include <cstring>

#include "util.hpp"

static Tabla_Encontrados encontrados;
static unsigned cambios;

const Tabla_Encontrados *Get_Encontrados() { return &encontrados; }

unsigned Get_Cambios_Encontrados() { return cambios; }

int Busca_Encontrado_ip(const char *ip, char *nombre)
{
    for (int i = encontrados.num_encontrados - 1; i >= 0; i--)
        if (strcmp(encontrados.encontrados[i].ip, ip) == 0) {
            Copiar_Texto(nombre, TAM_CAMPO_CONTACTO, encontrados.encontrados[i].nombre);
            return i;
        }
    return -1;
}

void Poner_Encontrados(const Tabla_Encontrados *tabla)
{
    encontrados = *tabla;
    cambios++;
}

void Vaciar_Encontrados()
{
    if (encontrados.num_encontrados != 0) {
        encontrados.num_encontrados = 0;
        cambios++;
    }
}

int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, const Tabla_Encontrados *tabla, Encontrado *filas)
{
    int n = 0;
    for (int i = 0; i < tabla->num_encontrados; i++) {
        const Encontrado *e = &tabla->encontrados[i];
        int repetido = Busca_Contacto_ip(agenda, e->ip) >= 0;
        for (int p = 0; p < peers->num_peers && !repetido; p++)
            repetido = strcmp(peers->peers[p].ip, e->ip) == 0;
        // The table is in the order of resolution: a later row for this address is the newer.
        for (int j = i + 1; j < tabla->num_encontrados && !repetido; j++)
            repetido = strcmp(tabla->encontrados[j].ip, e->ip) == 0;
        if (!repetido)
            filas[n++] = *e;
    }
    return n;
}
