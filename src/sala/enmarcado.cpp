#include "enmarcado.hpp"

#include <glib.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "conciliacion.hpp"
#include "configuracion.hpp"
#include "difusion.hpp"
#include "historial.hpp"
#include "historial_lineas.hpp"
#include "net.hpp"

constexpr int PASO_MS = PASO_DIFUSION_US / 1000;        // how often the links are looked at
constexpr int MAX_PROPIAS_EN_ESPERA = 1000;              // lines said before the identity came

struct Enlace_Enmarcado {
    int sock;
    Lector_Tramas lector;
    int fuera;
    Ritmo_Tramas presencias;  // away/back changes this second
};

static std::vector<Enlace_Enmarcado *> enlaces;
static Al_Llegar_Linea al_llegar;
static Al_Cambiar_Presencia al_presencia;
static int identidad_lista, fuera_propio;
static guint temporizador;
static Al_Leer_Otra_Trama otras_tramas[256];
constexpr int MAX_AL_CAMBIAR_ENLACE = 4;
static void (*al_cambiar_enlace[MAX_AL_CAMBIAR_ENLACE])(int sock, int alta);

static void Contar_Cambio_Enlace(int sock, int alta)
{
    for (auto *al_cambiar : al_cambiar_enlace)
        if (al_cambiar != NULL)
            al_cambiar(sock, alta);
}

struct Propia_En_Espera {
    char *nick, *texto;
    gint64 momento;
    int cifrada;
};
static std::vector<Propia_En_Espera> en_espera;
// One's own numbers go to lines only once the store has reserved them (up to `reservada_hasta`),
// the next block asked for while half of one is left. Without a reservation (the history off, or
// an id drawn for the run) any number may go.
static int con_reserva;
static guint64 reservada_hasta, reserva_pedida;
// After a key change, until the store says which of the new room's lines this copy holds: no
// summary goes, no line is taken, one's own wait. The answer to the last read asked (`sala_pedida`)
// is the one that counts, and it is not waited for past MS_MAX_IDENTIDAD.
static int sala_cargando;
static guint sala_pedida, limite_sala;

// The identity is known and so is what is held of the room.
static int Lista() { return identidad_lista && !sala_cargando; }

// Lines shown in this run before the history's earlier lines were shown: a file that opened late
// (another copy held it) has some of them among its last lines, which go on top of the
// conversation once each. Kept only while the history is on and those lines are still to come.
constexpr std::size_t MAX_MOSTRADAS_ANOTADAS = 20000;
static GHashTable *mostradas;  // of Linea_Id (g_free), key and value alike
static int anteriores_vistas;

struct Linea_Id {
    Id_Autor autor;
    guint64 secuencia;
};

static guint Hash_Linea_Id(gconstpointer p)
{
    const Linea_Id *id = (const Linea_Id *)p;
    guint h;
    memcpy(&h, id->autor.b, sizeof h);
    return h ^ (guint)id->secuencia ^ (guint)(id->secuencia >> 32);
}

static gboolean Igual_Linea_Id(gconstpointer a, gconstpointer b) { return memcmp(a, b, sizeof(Linea_Id)) == 0; }

static void Anotar_Mostrada(const Linea_Trama *l)
{
    if (anteriores_vistas || !Get_Config()->historial)
        return;
    if (mostradas == NULL)
        mostradas = g_hash_table_new_full(Hash_Linea_Id, Igual_Linea_Id, g_free, NULL);
    if (g_hash_table_size(mostradas) >= MAX_MOSTRADAS_ANOTADAS)
        return;
    Linea_Id *id = g_new0(Linea_Id, 1);
    id->autor = l->autor;
    id->secuencia = l->secuencia;
    g_hash_table_add(mostradas, id);
}

int Enmarcado_Ya_Mostrada(const guint8 *autor, guint64 secuencia)
{
    if (mostradas == NULL)
        return 0;
    Linea_Id id = {};
    memcpy(id.autor.b, autor, LONG_AUTOR);
    id.secuencia = secuencia;
    return g_hash_table_contains(mostradas, &id);
}

void Enmarcado_Anteriores_Vistas()
{
    anteriores_vistas = 1;
    if (mostradas != NULL)
        g_hash_table_destroy(mostradas);
    mostradas = NULL;
}

static Enlace_Enmarcado *Enlace_De(int sock)
{
    for (Enlace_Enmarcado *e : enlaces)
        if (e->sock == sock)
            return e;
    return NULL;
}

static gint64 Ahora_Utc() { return g_get_real_time(); }

// ---- Sending ----

// A frame to one link; one that the link cannot take drops it. A line the frame cannot carry (an
// empty nick) goes nowhere.
static int Enviar(Enlace_Enmarcado *e, const std::uint8_t *trama, std::size_t largo)
{
    if (largo == 0)
        return 0;
    if (Enviar_Al_Socket(e->sock, trama, largo) != 0) {
        Soltar_Socket(e->sock, "no toma lo que se le envia");
        return -1;
    }
    return 0;
}

static void Enviar_Presencia(Enlace_Enmarcado *e)
{
    std::uint8_t area[CABECERA_TRAMA + 1];
    Enviar(e, area, Trama_Presencia(fuera_propio, area, sizeof area));
}

static void Despertar();

// ---- Holding and storing ----

static void Guardar(const Linea_Trama *l, int propia, int cifrada)
{
    if (!Get_Config()->historial)
        return;
    Guardar_Linea_Identificada(Get_Config()->llave, l->nick, l->texto, propia, cifrada, l->autor.b, l->secuencia,
                               l->momento);
}

static int Numero_Libre() { return !con_reserva || Conciliacion_Ultima_Propia() < reservada_hasta; }

static void Pedir_Reserva()
{
    std::uint64_t ultima = Conciliacion_Ultima_Propia();
    if (!con_reserva || reserva_pedida >= ultima + BLOQUE_RESERVA / 2)
        return;
    reserva_pedida = MAX(reserva_pedida, ultima) + BLOQUE_RESERVA;
    Reservar_Secuencias(Conciliacion_Autor_Propio()->b, reserva_pedida);
}

static void Decir_Ahora(const char *nick, const char *texto, gint64 momento, int cifrada)
{
    static Linea_Trama l;
    Conciliacion_Linea_Propia(nick, texto, momento, &l);
    Guardar(&l, 1, cifrada);
    Difusion_Propia(&l);
    Pedir_Reserva();
    Despertar();
}

// The lines said while there was no identity or no number reserved, in order, as far as numbers go.
static void Decir_En_Espera()
{
    std::size_t n = 0;
    for (; n < en_espera.size() && Lista() && Numero_Libre(); n++) {
        Propia_En_Espera &p = en_espera[n];
        Decir_Ahora(p.nick, p.texto, p.momento, p.cifrada);
        g_free(p.nick);
        g_free(p.texto);
    }
    en_espera.erase(en_espera.begin(), en_espera.begin() + (long)n);
}

void Enmarcado_Decir(const char *nick, const char *texto, int cifrada)
{
    if (Lista() && en_espera.empty() && Numero_Libre()) {
        Decir_Ahora(nick, texto, Ahora_Utc(), cifrada);
        return;
    }
    if ((int)en_espera.size() < MAX_PROPIAS_EN_ESPERA)
        en_espera.push_back({g_strdup(nick), g_strdup(texto), Ahora_Utc(), cifrada});
}

// The store has reserved numbers up to `hasta`: the lines waiting for them go.
static void Reserva_Hecha(guint64 hasta)
{
    if (!con_reserva)
        return;
    reservada_hasta = MAX(reservada_hasta, hasta);
    Decir_En_Espera();
    Pedir_Reserva();
}

static void Identidad_Puesta()
{
    identidad_lista = 1;
    Pedir_Reserva();
    Decir_En_Espera();
    // Links that came up before the identity have been told nothing yet.
    Difusion_Lista();
    Despertar();
}

// The room's identified lines read from the store, held to be served (and known as held).
static void Tomar_Guardadas(const GPtrArray *lineas)
{
    static Linea_Trama l;
    for (guint i = 0; lineas != NULL && i < lineas->len; i++) {
        auto *h = (const Linea_Historial *)lineas->pdata[i];
        if (!h->con_autor || h->secuencia == 0)
            continue;
        memset(&l, 0, sizeof l);
        memcpy(l.autor.b, h->autor, LONG_AUTOR);
        l.secuencia = h->secuencia;
        l.momento = h->momento_autor;
        l.recibida = h->momento;
        g_strlcpy(l.nick, h->nick, sizeof l.nick);
        g_strlcpy(l.texto, h->texto, sizeof l.texto);
        Conciliacion_Tomar(&l);
    }
}

// The store's answer as it opens. A later one (the history turned on during the run) changes
// nothing: the run keeps the identity it began with.
static void Desde_Historial(const Identidad_Historial *id)
{
    // What a file that opened late holds of the room the run began in: held, so that it is neither
    // asked for nor shown again. The run keeps its id.
    if (identidad_lista && id->tardia && sala_pedida == 0)
        Tomar_Guardadas(id->lineas);
    if (identidad_lista)
        return;
    Id_Autor autor;
    memcpy(autor.b, id->autor, LONG_AUTOR);
    Conciliacion_Iniciar(&autor, id->ultima_secuencia);
    if (id->con_reserva) {
        // Held up to the last line stored, so that those of one's own the others hold and the
        // store lost come back; numbered above all that was reserved.
        Conciliacion_Numerar_Sobre(id->reservada);
        con_reserva = 1;
        reservada_hasta = reserva_pedida = id->reservada;
    }
    Tomar_Guardadas(id->lineas);
    Identidad_Puesta();
}

static void Identidad_Nueva()
{
    Id_Autor autor;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, autor.b, sizeof autor.b) != 0)
        g_error("sin fuente de azar para el autor");
    Conciliacion_Iniciar(&autor, 0);
    Identidad_Puesta();
}

static void Quitar_Limite_Sala()
{
    if (limite_sala != 0)
        g_source_remove(limite_sala);
    limite_sala = 0;
}

static void Sala_Lista()
{
    Quitar_Limite_Sala();
    sala_cargando = 0;
    Identidad_Puesta();
}

// What the store holds of the new room: held as at start, and the room goes on.
static void Desde_Sala(guint etiqueta, const Identidad_Historial *sala)
{
    if (!sala_cargando || etiqueta != sala_pedida)
        return;
    Tomar_Guardadas(sala->lineas);
    Sala_Lista();
}

static gboolean Sala_Sin_Historial(gpointer)
{
    limite_sala = 0;
    printf("El historial no dio a tiempo las lineas de la sala nueva\n");
    fflush(stdout);
    Sala_Lista();
    return G_SOURCE_REMOVE;
}

void Enmarcado_Nueva_Sala()
{
    if (!identidad_lista)
        return;
    Id_Autor autor = *Conciliacion_Autor_Propio();
    // Numbering goes on where it was: a number is never given to two lines of one author.
    Conciliacion_Iniciar(&autor, Conciliacion_Ultima_Propia());
    Difusion_Nueva_Sala();
    Quitar_Limite_Sala();
    sala_cargando = 0;
    if (!Get_Config()->historial || !Historial_Abierto()) {
        Difusion_Lista();
        return;
    }
    // Told nothing of what this copy holds of the room, the others would serve it all again.
    sala_cargando = 1;
    Leer_Sala_Historial(Get_Config()->llave, autor.b, ++sala_pedida, Desde_Sala);
    limite_sala = g_timeout_add(MS_MAX_IDENTIDAD, Sala_Sin_Historial, NULL);
}

// ---- Receiving ----

static int Al_Leer(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Enlace_Enmarcado *e = (Enlace_Enmarcado *)datos;
    switch (tipo) {
    case TRAMA_LINEA:
    case TRAMA_RESUMEN:
    case TRAMA_NOTAS:
    case TRAMA_PEDIDO:
    case TRAMA_SERVIDA:
        return Difusion_Trama(e->sock, tipo, carga, largo);
    case TRAMA_PRESENCIA: {
        int fuera = Leer_Presencia(carga, largo);
        if (fuera < 0)
            return -1;
        // Away and back are a person's doing: a peer that flips them by the dozen is no copy at work.
        if (Ritmo_Excedido(&e->presencias, MAX_PRESENCIAS_POR_SEGUNDO)) {
            printf("Un peer enmarcado cambia de presencia sin medida: enlace cerrado\n");
            return -1;
        }
        if (fuera != e->fuera) {
            e->fuera = fuera;
            if (al_presencia)
                al_presencia();
        }
        return 0;
    }
    default:
        // Another module's, or a later build's: skipped.
        return otras_tramas[tipo] != NULL ? otras_tramas[tipo](e->sock, carga, largo) : 0;
    }
}

int Enmarcado_Recibir(int sock, const void *bytes, std::size_t n)
{
    Enlace_Enmarcado *e = Enlace_De(sock);
    if (e == NULL)
        return -1;
    if (Tramas_Alimentar(&e->lector, bytes, n, Al_Leer, e) != 0)
        return -1;
    Despertar();
    return 0;
}

// ---- The links ----

// Runs every PASO_MS while something waits on some link (lines to serve, bytes to go out, notes
// owed), once later for what waits longer (a request's deadline, the occasional full look), and
// not at all when nothing does: an idle room costs nothing.
static int temporizador_largo;  // the pending source is a one-off for a later time

static gboolean Paso(gpointer)
{
    int queda = 0;
    for (Enlace_Enmarcado *e : enlaces)
        queda |= Envio_Pendiente_Socket(e->sock);
    std::int64_t espera = Difusion_Paso();
    if (queda || (espera > 0 && espera <= PASO_MS * 1000)) {
        if (!temporizador_largo)
            return TRUE;
        temporizador_largo = 0;
        temporizador = g_timeout_add(PASO_MS, Paso, NULL);
        return FALSE;
    }
    temporizador = 0;
    temporizador_largo = 0;
    if (espera > 0) {
        temporizador = g_timeout_add((guint)MIN(espera / 1000 + 1, G_MAXINT), Paso, NULL);
        temporizador_largo = 1;
    }
    return FALSE;
}

static void Despertar()
{
    if (enlaces.empty())
        return;
    if (temporizador != 0 && temporizador_largo) {
        g_source_remove(temporizador);
        temporizador = 0;
        temporizador_largo = 0;
    }
    if (temporizador == 0)
        temporizador = g_timeout_add(PASO_MS, Paso, NULL);
}

void Enmarcado_Alta(int sock)
{
    if (Enlace_De(sock) != NULL)
        return;
    Enlace_Enmarcado *e = new Enlace_Enmarcado();
    e->sock = sock;
    enlaces.push_back(e);
    Difusion_Alta(sock);
    if (Enlace_De(sock) == NULL)
        return;  // it could not take what it was told
    if (fuera_propio)
        Enviar_Presencia(e);
    Despertar();
    Contar_Cambio_Enlace(sock, 1);
}

void Enmarcado_Baja(int sock)
{
    for (std::size_t i = 0; i < enlaces.size(); i++) {
        if (enlaces[i]->sock != sock)
            continue;
        int fuera = enlaces[i]->fuera;
        Difusion_Baja(sock);
        Tramas_Liberar(&enlaces[i]->lector);
        delete enlaces[i];
        enlaces.erase(enlaces.begin() + (long)i);
        if (fuera && al_presencia)
            al_presencia();
        Contar_Cambio_Enlace(sock, 0);
        return;
    }
}

void Enmarcado_Otra_Trama(std::uint8_t tipo, Al_Leer_Otra_Trama al_leer) { otras_tramas[tipo] = al_leer; }

const Id_Autor *Enmarcado_Autor_Propio() { return identidad_lista ? Conciliacion_Autor_Propio() : NULL; }

void Set_Al_Cambiar_Enlace(void (*al_cambiar)(int sock, int alta))
{
    for (auto *&hueco : al_cambiar_enlace)
        if (hueco == al_cambiar)
            return;
    for (auto *&hueco : al_cambiar_enlace)
        if (hueco == NULL) {
            hueco = al_cambiar;
            return;
        }
    g_error("demasiados avisos de enlaces");
}

int Enmarcado_Enviar(int sock, const std::uint8_t *trama, std::size_t largo)
{
    Enlace_Enmarcado *e = Enlace_De(sock);
    return e != NULL ? Enviar(e, trama, largo) : -1;
}

void Terminar_Enmarcado()
{
    // The numbers reserved and not used are the next start's, once every line before is stored.
    if (identidad_lista && con_reserva)
        Devolver_Secuencias(Conciliacion_Autor_Propio()->b, Conciliacion_Ultima_Propia());
    for (Enlace_Enmarcado *e : enlaces) {
        Contar_Cambio_Enlace(e->sock, 0);
        Difusion_Baja(e->sock);
        Tramas_Liberar(&e->lector);
        delete e;
    }
    enlaces.clear();
    Enmarcado_Anteriores_Vistas();
    anteriores_vistas = 0;
    if (temporizador != 0)
        g_source_remove(temporizador);
    temporizador = 0;
    Quitar_Limite_Sala();
}

int Enmarcado_Fuera(int sock)
{
    Enlace_Enmarcado *e = Enlace_De(sock);
    return e != NULL && e->fuera;
}

void Enmarcado_Presencia(int fuera)
{
    if (fuera_propio == !!fuera)
        return;
    fuera_propio = !!fuera;
    for (std::size_t i = 0; i < enlaces.size(); i++)
        Enviar_Presencia(enlaces[i]);
}

// ---- What the spreading of lines asks of the links ----

static int Salida_Enviar(void *, int sock, const std::uint8_t *trama, std::size_t largo)
{
    Enlace_Enmarcado *e = Enlace_De(sock);
    return e != NULL ? Enviar(e, trama, largo) : -1;
}

static std::size_t Salida_Pendiente(void *, int sock) { return Bytes_Pendientes_Socket(sock); }

static void Salida_Soltar(void *, int sock, const char *motivo) { Soltar_Socket(sock, motivo); }

static void Salida_Nueva(void *, const Linea_Trama *l, int atrasada)
{
    Guardar(l, 0, 1);
    Anotar_Mostrada(l);
    if (al_llegar)
        al_llegar(l, atrasada, 1);
}

static std::int64_t Salida_Utc(void *) { return g_get_real_time(); }
static std::int64_t Salida_Mono(void *) { return g_get_monotonic_time(); }

void Iniciar_Enmarcado(Al_Llegar_Linea llegar, Al_Cambiar_Presencia presencia)
{
    al_llegar = llegar;
    al_presencia = presencia;
    static const Salida_Difusion salida = {Salida_Enviar, Salida_Pendiente, Salida_Soltar, Salida_Nueva,
                                           Salida_Utc, Salida_Mono, NULL};
    Difusion_Salida(&salida);
    static const Ganchos_Enmarcado ganchos = {Enmarcado_Alta, Enmarcado_Recibir, Enmarcado_Baja};
    Set_Ganchos_Enmarcado(&ganchos);
    Set_Al_Leer_Identidad(Desde_Historial);
    Set_Al_Reservar(Reserva_Hecha);
    if (!Get_Config()->historial)
        Identidad_Nueva();
}
