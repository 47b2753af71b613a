#include "miembros.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "difusion.hpp"
#include "encontrados.hpp"
#include "enmarcado.hpp"
#include "historial.hpp"
#include "historial_miembros.hpp"
#include "net.hpp"
#include "sala.hpp"
#include "tramas.hpp"

// An address learned from a member, or remembered from an earlier run.
struct Aprendido {
    char ip[TAM_IP_ENCONTRADO];
    Id_Autor autor;
    gint64 ultimo_enlace;  // UTC µs of the last link with it; 0: never linked
    gint64 aprendido;      // monotonic µs: when it was learned
};

// A framed link, and the author id its member gave (with its first list).
struct Enlace_Miembro {
    int sock;
    int con_autor;
    Id_Autor autor;  // what its list says; believed as this link's id alone, never of an address
    char ip[TAM_IP_ENCONTRADO];
    int remoto;      // reached across a router or by hand: remembered
    Ritmo_Tramas listas;  // member lists this second
};

static std::vector<Aprendido> aprendidos;  // at most MAX_MIEMBROS_APRENDIDOS
static std::vector<Aprendido> apartados;   // at most MAX_MIEMBROS_APARTADOS
static std::vector<Enlace_Miembro> enlaces;
static guint temporizador;
static gint64 ultimo_envio;

static int Mismo_Autor(const Id_Autor *a, const Id_Autor *b) { return memcmp(a->b, b->b, LONG_AUTOR) == 0; }

static Enlace_Miembro *Enlace_De(int sock)
{
    for (Enlace_Miembro &e : enlaces)
        if (e.sock == sock)
            return &e;
    return NULL;
}

static const Peer *Peer_De(int sock)
{
    Tabla_Peers *lista = Get_Lista();
    for (int i = 0; i < lista->num_peers; i++)
        if (lista->peers[i].socket == sock)
            return &lista->peers[i];
    return NULL;
}

static int Encontrada(const char *ip)
{
    char nombre[TAM_CAMPO_CONTACTO];
    return Busca_Encontrado_ip(ip, nombre) >= 0;
}

static Aprendido *Buscar(std::vector<Aprendido> &v, const char *ip)
{
    for (Aprendido &a : v)
        if (strcmp(a.ip, ip) == 0)
            return &a;
    return NULL;
}

static int Guardando() { return Get_Config()->historial; }

static void Recordar(const Aprendido *a, int apartado)
{
    if (!Guardando())
        return;
    Miembro_Historial m = {};
    g_strlcpy(m.ip, a->ip, sizeof m.ip);
    memcpy(m.autor, a->autor.b, LONG_AUTOR);
    m.ultimo_enlace = a->ultimo_enlace;
    m.apartado = apartado;
    Guardar_Miembro(Get_Config()->llave, &m);
}

// ---- One's list ----

// The members this copy is linked with, as told to the one on `sock` (not itself).
static int Lista_Para(int sock, Miembro_Trama *m)
{
    int n = 0;
    for (const Enlace_Miembro &e : enlaces) {
        const Peer *peer = Peer_De(e.sock);
        Direccion_IPv4 dir;
        if (e.sock == sock || !e.con_autor || peer == NULL || n >= MAX_MIEMBROS_TRAMA ||
            !Socket_Texto_A_Direccion(peer->ip, PUERTO_ESCUCHA, &dir))
            continue;
        m[n].ip = dir.ip;
        m[n].puerto = PUERTO_ESCUCHA;
        m[n].autor = e.autor;
        n++;
    }
    return n;
}

static void Enviar_Lista(int sock, const Id_Autor *propio)
{
    static Miembro_Trama m[MAX_MIEMBROS_TRAMA];
    static std::uint8_t area[CABECERA_TRAMA + LONG_AUTOR + MAX_MIEMBROS_TRAMA * (6 + LONG_AUTOR)];
    int n = Lista_Para(sock, m);
    Enmarcado_Enviar(sock, area, Trama_Miembros(propio, m, n, area, sizeof area));
}

static gboolean Enviar_Listas(gpointer)
{
    const Id_Autor *propio = Enmarcado_Autor_Propio();
    if (propio == NULL)
        return G_SOURCE_CONTINUE;  // the identity is still on its way
    temporizador = 0;
    ultimo_envio = g_get_monotonic_time();
    // A link dropped while sending takes its entry with it: the socks are taken first.
    std::vector<int> socks;
    for (const Enlace_Miembro &e : enlaces)
        socks.push_back(e.sock);
    for (int sock : socks)
        Enviar_Lista(sock, propio);
    return G_SOURCE_REMOVE;
}

// Every link gets one's list soon: at once, unless one went out less than MS_ENTRE_LISTAS ago.
static void Programar_Listas()
{
    if (temporizador != 0)
        return;
    gint64 espera = ultimo_envio + MS_ENTRE_LISTAS * 1000 - g_get_monotonic_time();
    temporizador = g_timeout_add((guint)CLAMP(espera / 1000, 0, MS_ENTRE_LISTAS), Enviar_Listas, NULL);
}

// ---- What others tell ----

// An address the room may call: a unicast IPv4 one.
static int Llamable(std::uint32_t ip)
{
    std::uint8_t primero = (std::uint8_t)(ip >> 24);
    return primero != 0 && primero != 127 && primero < 224;
}

static void Aprender(const Miembro_Trama *m, const Id_Autor *propio)
{
    if (m->puerto != PUERTO_ESCUCHA || !Llamable(m->ip) || Mismo_Autor(&m->autor, propio))
        return;  // this build listens at PUERTO_ESCUCHA alone: another port is no copy of it
    char ip[TAM_IP_ENCONTRADO];
    Direccion_IPv4 dir = {m->ip, m->puerto};
    Socket_Direccion_A_Texto(&dir, ip, sizeof ip);
    // By address alone: an id is only what a member says, and another member may say it too.
    if (Buscar(apartados, ip) != NULL)
        return;
    for (const Enlace_Miembro &e : enlaces)
        if (e.con_autor && strcmp(e.ip, ip) == 0)
            return;  // linked already
    if (Buscar(aprendidos, ip) != NULL)
        return;
    Aprendido nuevo = {};
    g_strlcpy(nuevo.ip, ip, sizeof nuevo.ip);
    nuevo.autor = m->autor;
    nuevo.aprendido = g_get_monotonic_time();
    if ((int)aprendidos.size() < MAX_MIEMBROS_APRENDIDOS) {
        aprendidos.push_back(nuevo);
        return;
    }
    // Full: the newcomer takes the place of the oldest one never linked with, so a member that hands
    // out addresses by the hundred never pushes out those that proved to be copies of the room; and
    // only of one learned a whole back-off ago, so the table turns over slowly and an address that
    // comes back has been called a few times a minute at most.
    Aprendido *viejo = NULL;
    gint64 antes = nuevo.aprendido - (gint64)SALA_ESPERA_MAXIMA_MS * 1000;
    for (Aprendido &a : aprendidos)
        if (a.ultimo_enlace == 0 && a.aprendido <= antes && (viejo == NULL || a.aprendido < viejo->aprendido))
            viejo = &a;
    if (viejo != NULL)
        *viejo = nuevo;
}

static int Tomar_Lista(int sock, const std::uint8_t *carga, std::size_t largo)
{
    Enlace_Miembro *e = Enlace_De(sock);
    const Peer *peer = Peer_De(sock);
    if (e == NULL || peer == NULL)
        return 0;
    if (Ritmo_Excedido(&e->listas, MAX_TRAMAS_MIEMBROS_POR_SEGUNDO)) {
        printf("Un peer enmarcado envia listas de miembros sin medida: enlace cerrado\n");
        return -1;
    }
    static Miembro_Trama m[MAX_MIEMBROS_TRAMA];
    Id_Autor suyo;
    int n = Leer_Miembros(carga, largo, &suyo, m, MAX_MIEMBROS_TRAMA);
    if (n < 0) {
        printf("Lista de miembros mal formada de un peer enmarcado: enlace cerrado\n");
        return -1;
    }
    const Id_Autor *propio = Enmarcado_Autor_Propio();
    // Only a member proven with the key, inside TLS, is believed.
    if (propio == NULL || !Peer_Cifrado(peer) || Mismo_Autor(&suyo, propio))
        return 0;
    if (!e->con_autor || !Mismo_Autor(&e->autor, &suyo)) {
        e->con_autor = 1;
        e->autor = suyo;
        g_strlcpy(e->ip, peer->ip, sizeof e->ip);
        // A member no discovery here shows is one to call again next time.
        e->remoto = !Encontrada(peer->ip);
        if (e->remoto) {
            Aprendido *a = Buscar(aprendidos, peer->ip);
            Aprendido nuevo = {};
            if (a == NULL && (int)aprendidos.size() < MAX_MIEMBROS_APRENDIDOS)
                a = &aprendidos.emplace_back(nuevo);
            Aprendido *r = a != NULL ? a : &nuevo;
            g_strlcpy(r->ip, peer->ip, sizeof r->ip);
            r->autor = suyo;
            r->ultimo_enlace = g_get_real_time();
            Recordar(r, 0);
        }
        Programar_Listas();
    }
    static Id_Autor enlazados[MAX_MIEMBROS_TRAMA];
    for (int i = 0; i < n; i++) {
        Aprender(&m[i], propio);
        enlazados[i] = m[i].autor;
    }
    // Who passes a line on to whom goes by these.
    Difusion_Miembros(sock, &suyo, enlazados, n);
    return 0;
}

static void Al_Cambiar_Enlace(int sock, int alta)
{
    if (alta) {
        if (Enlace_De(sock) == NULL) {
            Enlace_Miembro nuevo = {};
            nuevo.sock = sock;
            enlaces.push_back(nuevo);
        }
        Programar_Listas();
        return;
    }
    for (std::size_t i = 0; i < enlaces.size(); i++) {
        if (enlaces[i].sock != sock)
            continue;
        if (enlaces[i].remoto) {
            Aprendido *a = Buscar(aprendidos, enlaces[i].ip);
            if (a != NULL) {
                a->ultimo_enlace = g_get_real_time();
                Recordar(a, 0);
            }
        }
        enlaces.erase(enlaces.begin() + (long)i);
        return;
    }
}

// ---- The room's side ----

// The addresses the room calls besides the found copies.
static const char *Destino(int i)
{
    return i < (int)aprendidos.size() ? aprendidos[(std::size_t)i].ip : NULL;
}

static int Fuera(const char *ip) { return Buscar(apartados, ip) != NULL; }

static void Desde_Historial(const Miembro_Historial *m, int n)
{
    for (int i = 0; i < n; i++) {
        Aprendido a = {};
        g_strlcpy(a.ip, m[i].ip, sizeof a.ip);
        memcpy(a.autor.b, m[i].autor, LONG_AUTOR);
        a.ultimo_enlace = m[i].ultimo_enlace;
        a.aprendido = g_get_monotonic_time();
        std::vector<Aprendido> &v = m[i].apartado ? apartados : aprendidos;
        int max = m[i].apartado ? MAX_MIEMBROS_APARTADOS : MAX_MIEMBROS_APRENDIDOS;
        if ((int)v.size() < max && Buscar(v, a.ip) == NULL)
            v.push_back(a);
    }
}

void Iniciar_Miembros()
{
    Enmarcado_Otra_Trama(TRAMA_MIEMBROS, Tomar_Lista);
    Set_Al_Cambiar_Enlace(Al_Cambiar_Enlace);
    Set_Al_Leer_Miembros(Desde_Historial);
    Set_Otros_Destinos(Destino, Fuera);
}

void Miembros_Nueva_Sala()
{
    aprendidos.clear();
    apartados.clear();
    for (Enlace_Miembro &e : enlaces)
        e.con_autor = e.remoto = 0;
}

int Miembros_Apartar(const char *ip)
{
    if (Encontrada(ip))
        return 0;
    Aprendido a = {};
    g_strlcpy(a.ip, ip, sizeof a.ip);
    const Aprendido *conocido = Buscar(aprendidos, ip);
    if (conocido != NULL)
        a = *conocido;
    for (const Enlace_Miembro &e : enlaces) {
        const Peer *peer = Peer_De(e.sock);
        if (e.con_autor && peer != NULL && strcmp(peer->ip, ip) == 0)
            a.autor = e.autor;
    }
    for (std::size_t i = 0; i < aprendidos.size(); i++)
        if (strcmp(aprendidos[i].ip, ip) == 0)
            aprendidos.erase(aprendidos.begin() + (long)i--);
    if (Buscar(apartados, ip) == NULL) {
        if ((int)apartados.size() >= MAX_MIEMBROS_APARTADOS)
            apartados.erase(apartados.begin());
        apartados.push_back(a);
    }
    Recordar(&a, 1);
    return 1;
}

void Miembros_Readmitir(const char *ip)
{
    for (std::size_t i = 0; i < apartados.size(); i++)
        if (strcmp(apartados[i].ip, ip) == 0) {
            apartados.erase(apartados.begin() + (long)i--);
            if (Guardando())
                Olvidar_Miembro(Get_Config()->llave, ip);
        }
}

int Miembros_Autor_De(int sock, Id_Autor *autor)
{
    const Enlace_Miembro *e = Enlace_De(sock);
    if (e == NULL || !e->con_autor)
        return 0;
    *autor = e->autor;
    return 1;
}

int Miembros_Ip_De_Autor(const Id_Autor *autor, char *ip, std::size_t tam)
{
    for (const Enlace_Miembro &e : enlaces)
        if (e.con_autor && Mismo_Autor(&e.autor, autor)) {
            const Peer *peer = Peer_De(e.sock);
            if (peer == NULL)
                continue;
            g_strlcpy(ip, peer->ip, tam);
            return 1;
        }
    return 0;
}
