// The peer table, the key exchange, listening, outbound connections, send and receive.
#pragma once

constexpr int MAX_PEERS = 100;
constexpr int PUERTO_ESCUCHA = 64000;

// Longest waits for a peer's answer during set-up, after which it is given up. Nothing waits on them:
// the set-up's steps are taken from the main loop as the socket becomes ready.
constexpr int ESPERA_NOMBRE_ENTRANTE_MS = 1000;  // accepting end: the peer's nick
constexpr int ESPERA_ECO_MS = 5000;              // connecting end: the echo of the key
constexpr int ESPERA_NOMBRE_SALIENTE_MS = 5000;  // connecting end: the peer's nick
constexpr int ESPERA_SONDEO_MS = 5;              // readiness wait of each tick
constexpr int MAX_PENDIENTES = MAX_PEERS;        // connections being set up at once
constexpr int PASO_PENDIENTES_MS = 10;           // how often set-ups are looked at while there are any

struct Peer {
    char nombre[100];    // nick as the peer sent it, at most 99 bytes
    char ip[100];        // dotted-decimal text of the peer's address
    int socket;          // connected; owned by the table (blocking, unless TLS runs on it)
    char mensaje[1024];  // text received and not shown yet; "" when nothing waits
};

struct Tabla_Peers {
    Peer peers[MAX_PEERS];
    int num_peers;
};

Tabla_Peers *Get_Lista();
int is_Refrescar_Lista();
void end_Refrescar_Lista();
int is_Conversacion_updated();
void end_Conversacion_update();
void Eliminar_Peer_index(int indice);
void Eliminar_Peer(const char *ip, const char *nombre);
int Peer_Cifrado(const Peer *peer);  // 1 when the peer's link runs inside TLS

int hand_shake1(int sock);
int hand_shake2(int sock);
int unblock_socket(int sock);
int block_socket(int sock);
int get_errno();

// Connections being set up run step by step from the main loop, on their sockets' readiness, each
// wait bounded by the time-outs: nothing here waits.
// Starts connecting to `ip` (dotted IPv4) in the background; it ends like a connection from the
// contact book, with the same lines, announcement and record. 0 when it could not even start.
int Conectar_Peer_Fondo(const char *ip);
int Num_Pendientes();
int Pendiente_Con(const char *ip);  // 1 while a set-up with `ip`, either way, is under way
void Cancelar_Pendientes();         // closes them all, recording nothing
// Asked, as a set-up with `ip` that gave the nick `nombre` ends, for the record of a connection with
// the same copy (-1: none, record it as usual). Of two such connections the one both ends agree on
// stays, the other is closed unseen.
void Set_Buscar_Misma_Copia(int (*buscar)(const char *ip, const char *nombre));
// Called when a set-up that ended between two polls added a peer to the table.
void Set_Aviso_Registro(void (*aviso)());

int Inicia_Socket();
int finaliza_Socket();
int is_Escuchando();  // 1 while the listening socket is up
void Aceptar_Peer();
// What the contact book's "Conectar" is told once its connection has ended: the address and the
// contact's nick it gave, and 1 (connected and recorded) or 0 (it failed).
typedef void (*Fin_Conexion)(const char *ip, const char *nombre, int resultado);
// The contact book's "Conectar": connects to `ip` in the background like the room does, with the
// same lines, and calls `al_terminar` when the set-up ends, however it ends (cancelled included).
// 0 when it could not even start: then nothing is called. A second call while one with `ip` is
// under way starts nothing; the first one's answer comes.
int Anhadir_Peer(const char *ip, const char *nombre, Fin_Conexion al_terminar);
void Enviar_Todos(const char *texto);
void Recivir_Todos();
