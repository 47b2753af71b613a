// Stand-in until the peer network lands: an empty table, no socket.
#include "net.hpp"

static Tabla_Peers Lista;
static int Lista_refresh, Conversacion_refresh;

Tabla_Peers *Get_Lista() { return &Lista; }
int is_Refrescar_Lista() { return Lista_refresh; }
void end_Refrescar_Lista() { Lista_refresh = 0; }
int is_Conversacion_updated() { return Conversacion_refresh; }
void end_Conversacion_update() { Conversacion_refresh = 0; }
void Eliminar_Peer_index(int) {}
void Eliminar_Peer(const char *, const char *) {}
int hand_shake1(int) { return 0; }
int hand_shake2(int) { return 0; }
int unblock_socket(int) { return 1; }
int block_socket(int) { return 1; }
int get_errno() { return 0; }
int Inicia_Socket() { return 0; }
int finaliza_Socket() { return 0; }
void Aceptar_Peer() {}
int Anhadir_Peer(const char *, const char *) { return 0; }
void Enviar_Todos(const char *) {}
void Recivir_Todos() {}
