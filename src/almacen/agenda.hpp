// Contact book: a fixed-capacity list of nick and address pairs.
#pragma once

constexpr int MAX_CONTACTOS = 30;
constexpr int TAM_CAMPO_CONTACTO = 255;  // 254 bytes of text and the terminator

struct Contacto {
    char nombre[TAM_CAMPO_CONTACTO];  // the contact's nick
    char ip[TAM_CAMPO_CONTACTO];      // dotted-decimal IPv4 text, as the user typed it
};

struct Agenda {
    Contacto contactos[MAX_CONTACTOS];
    int num_contactos;  // entries 0..num_contactos-1 are in use, packed, in insertion order
};

void Crear_Agenda(Agenda *agenda);
void Destruir_Agenda(Agenda *agenda);
// 1 added, 0 book full. Texts longer than a field are cut at a UTF-8 character boundary.
int Anhadir_Contacto(Agenda *agenda, const char *nombre, const char *ip);
// 1 removed (the last entry with both texts), 0 none matched.
int Eliminar_Contacto(Agenda *agenda, const char *nombre, const char *ip);
// 1 removed, 0 index out of range.
int Eliminar_Contacto_indice(Agenda *agenda, int indice);
// Index of the last matching entry, -1 if none.
int Busca_Contacto_ip(Agenda *agenda, const char *ip);
int Busca_Contacto_nombre(Agenda *agenda, const char *nombre);
// Copies entry `indice` into the two areas (TAM_CAMPO_CONTACTO bytes each): 1, or 0 out of range.
int Get_Contacto(Agenda *agenda, int indice, char *nombre, char *ip);
