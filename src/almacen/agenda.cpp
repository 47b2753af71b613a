/*
 * Keeps the contact list in one fixed array inside the caller's record, where the count alone
 * decides which entries exist. Additions go at the end without looking for duplicates, and both
 * removals share one routine that shifts later entries down. An index from a search is therefore
 * good only until the next removal.
 */
#include "agenda.hpp"

#include <cstring>

#include "util.hpp"

// Old texts stay in the array, out of reach once the count is 0.
void Crear_Agenda(Agenda *agenda) { agenda->num_contactos = 0; }

void Destruir_Agenda(Agenda *agenda) { Crear_Agenda(agenda); }

int Anhadir_Contacto(Agenda *agenda, const char *nombre, const char *ip)
{
    if (agenda->num_contactos >= MAX_CONTACTOS)
        return 0;
    // With 29 entries the new one takes index 29 and the count becomes 30, so the next call is
    // refused.
    Contacto *c = &agenda->contactos[agenda->num_contactos++];
    Copiar_Texto(c->nombre, sizeof c->nombre, nombre);
    Copiar_Texto(c->ip, sizeof c->ip, ip);
    return 1;
}

// Closes the gap left by entry `indice`, keeping the order of the rest.
static void Cerrar_Hueco(Agenda *agenda, int indice)
{
    // Removing index 1 of 4 copies 2 to 1 and 3 to 2; stopping there keeps k + 1 within the
    // entries in use.
    for (int k = indice; k < agenda->num_contactos - 1; k++)
        agenda->contactos[k] = agenda->contactos[k + 1];
    agenda->num_contactos--;
}

int Eliminar_Contacto(Agenda *agenda, const char *nombre, const char *ip)
{
    int encontrado = -1;
    // No early exit: a later duplicate replaces an earlier match.
    for (int i = 0; i < agenda->num_contactos; i++)
        if (strcmp(agenda->contactos[i].nombre, nombre) == 0 && strcmp(agenda->contactos[i].ip, ip) == 0)
            encontrado = i;
    if (encontrado < 0)
        return 0;
    Cerrar_Hueco(agenda, encontrado);
    return 1;
}

int Eliminar_Contacto_indice(Agenda *agenda, int indice)
{
    if (indice < 0 || indice >= agenda->num_contactos)
        return 0;
    Cerrar_Hueco(agenda, indice);
    return 1;
}

int Busca_Contacto_ip(Agenda *agenda, const char *ip)
{
    int encontrado = -1;
    for (int i = 0; i < agenda->num_contactos; i++)
        if (strcmp(agenda->contactos[i].ip, ip) == 0)
            encontrado = i;
    return encontrado;
}

int Busca_Contacto_nombre(Agenda *agenda, const char *nombre)
{
    int encontrado = -1;
    for (int i = 0; i < agenda->num_contactos; i++)
        if (strcmp(agenda->contactos[i].nombre, nombre) == 0)
            encontrado = i;
    return encontrado;
}

int Get_Contacto(Agenda *agenda, int indice, char *nombre, char *ip)
{
    if (indice < 0 || indice >= agenda->num_contactos)
        return 0;
    Copiar_Texto(nombre, TAM_CAMPO_CONTACTO, agenda->contactos[indice].nombre);
    Copiar_Texto(ip, TAM_CAMPO_CONTACTO, agenda->contactos[indice].ip);
    return 1;
}
