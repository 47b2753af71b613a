/*
 * Keeps the room's file offers and carries them through: others' are recorded, passed on and
 * taken, one's own are prepared, announced and served. The list is worked from the main loop,
 * `cerrojo` covers what the serving and pulling threads share with it, and slow disk work goes to
 * the pool `obras`, whose results come back through Obra_Hecha. A taking pulls the manifest first,
 * then opens files, pulls runs of blocks from the one who offered and from other takers, checks
 * each block by its hash and finishes each file once it is whole. Programar sets off the passes
 * that move all this on. Iniciar_Archivos has to come first, and Terminar_Archivos stops the
 * transfers before it lets go of the offers.
 */
#include "archivos.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "anuncio_oferta.hpp"
#include "configuracion.hpp"
#include "descarga.hpp"
#include "enmarcado.hpp"
#include "historial_archivos.hpp"
#include "manifiesto.hpp"
#include "miembros.hpp"
#include "transferencia.hpp"
#include "util.hpp"

// Ids and block numbers go from here to the history unchanged, so both sides must agree on the
// id's length and on the limit of blocks. A change to one side alone stops the build here.
static_assert(LONG_OFERTA_HISTORIAL == LONG_ID_OFERTA && MAX_BLOQUES_HISTORIAL == MAX_BLOQUES_OFERTA);

// ---- What is known ----

enum Estado_Entrada { ENTRADA_CERRADA, ENTRADA_ABRIENDO, ENTRADA_ABIERTA, ENTRADA_TERMINANDO, ENTRADA_TERMINADA,
                      ENTRADA_FALLIDA };

// One file of a taking. It goes from ENTRADA_CERRADA through ENTRADA_ABRIENDO to ENTRADA_ABIERTA,
// when blocks may be written, then through ENTRADA_TERMINANDO to ENTRADA_TERMINADA; a disk job
// that fails leaves it ENTRADA_FALLIDA. While it is being finished `destino` belongs to the job
// and is NULL here.
struct Entrada_Toma {
    Estado_Entrada estado;
    Destino *destino;  // while open
    char *carpeta;     // the folder it is written in (absolute)
    char *disco;       // the name in that folder being written or taken: the .part, then the final
};

struct Tirada_Toma;

// What another taker says it holds. `bits` may be shorter than the offer's full map, so a reader
// compares the byte's position with `largo` before it tests a bit. While `pedido` is not NULL an
// answer is still to come and no second ask is made.
struct Mapa_Tomador {
    Id_Autor autor;
    guint8 *bits;  // NULL until it answered
    gsize largo;
    Tirada *pedido;
    gint64 pedido_en;  // monotonic µs of the last ask
};

// The state of one taking, kept apart from the offer because pulls and disk jobs can outlive it:
// each holds one of `refs`, and a cancelled taking stays in memory until the last lets go. `refs`
// is changed without `cerrojo`, so keep it to main-loop code. `m`, `mbytes`, `tenidos`, `en_vuelo`
// and `entradas` are filled together in Preparar_Toma; until then `m` is NULL and there are no
// blocks to index.
struct Toma {
    int refs;          // the offer's and each pull's
    int viva;          // 0 once cancelled or replaced: late pulls only let go of it
    char base[4096];   // the download folder chosen
    char remitente[MAX_LONG_COMPONENTE + 1];  // the sender's folder in it
    GByteArray *llegando;  // the manifest while it comes
    Tirada *tirada_manifiesto;
    Manifiesto *m;
    guint8 *mbytes;
    gsize mlargo;
    guint8 *tenidos;   // a bit per block, verified (guarded by `cerrojo`)
    guint8 *en_vuelo;  // a bit per block being pulled
    std::vector<Entrada_Toma> entradas;
    std::vector<Tirada_Toma *> tiradas;
    std::vector<Mapa_Tomador> mapas;
    guint64 hechos;          // bytes verified (guarded by `cerrojo`)
    guint64 hechos_antes;    // at the last rate
    gint64 momento_tasa;
    double tasa;
    gint64 reintento;        // monotonic µs before which nothing is asked again
    int fallos;
    int fallos_hash;         // blocks from the one who offered that did not check
    int verificando;         // a resumed taking's files are being checked
    int abiertas;            // files open or being opened (Contar_Abiertas)
    std::vector<Id_Autor> malos;  // holders that gave a block that did not check
};

// An offer, one's own or another's. `propia` tells which part counts: one's own uses `m`, `origen`
// and `mbytes`, another's uses `toma`, which is NULL until the user takes it. `borrada` hides the
// offer from Buscar_Oferta while threads or jobs may still hold references to it.
struct Oferta {
    int refs;    // the list's, a server thread's, a pull's
    int borrada;
    Anuncio a;
    // The announcement in its wire form, passed on as it came and not written anew. `largo_carga`
    // stays 0 while one's own offer is being prepared, and that keeps it from being sent.
    guint8 carga[MAX_ANUNCIO];
    std::size_t largo_carga;
    gint64 recibida;   // UTC µs, this copy's clock, when the room first had it
    Estado_Oferta estado;
    char detalle[256];
    int mostrada;      // a row in the window
    int midiendo;      // "Guardar" pressed: the download folder's free space being found
    // One's own
    int propia;
    Manifiesto *m;
    Origen_Manifiesto *origen;
    guint8 *mbytes;
    gsize mlargo;
    char carpeta_local[4096];
    char ip_destinatario[64];  // of a private one: the only address served (guarded)
    int cambiada;              // a file changed: no more served (guarded)
    guint64 servidos;          // guarded
    Preparacion_Manifiesto *preparacion;
    guint64 preparados;
    int entregada_a;           // a private one: the link it went on (0: none yet)
    // Taken
    Toma *toma;
    std::vector<Id_Autor> tomadores;  // members that take it
};

static GMutex cerrojo;  // what the file connections' threads read: see the fields marked guarded
static std::vector<Oferta *> ofertas;
static Ganchos_Archivos ganchos;
static std::vector<int> enlaces;  // framed links, by socket
// What a link may still send of announcements and takings: a copy tells a new link all it holds at
// once, and then only what is new.
struct Ritmo_Enlace {
    int sock;
    // Frames left to the link, kept with fractions so that refills a few milliseconds apart still
    // add up.
    double credito;
    gint64 visto;  // monotonic µs of the last refill
};
static std::vector<Ritmo_Enlace> ritmos;
static gint64 ultima_alta;  // monotonic µs a framed link last came up
// The repeating tick's source, 0 while it is stopped; Programar reads it to know whether to start
// one.
static guint tic;
static int iniciado;

static void Programar();

static int Mismo(const Id_Autor *a, const Id_Autor *b) { return memcmp(a->b, b->b, LONG_AUTOR) == 0; }

// NULL when the id is unknown or its offer was taken away. The serving threads call it with
// `cerrojo` held.
static Oferta *Buscar_Oferta(const guint8 *id)
{
    for (Oferta *o : ofertas)
        if (!o->borrada && memcmp(o->a.id, id, LONG_ID_OFERTA) == 0)
            return o;
    return NULL;
}

static int Es_Privada(const Oferta *o) { return !Es_Cero(o->a.destinatario.b, LONG_AUTOR); }

// Drops one reference and frees the taking with the last. It accepts NULL, so Poner_Toma can pass
// whatever was there before. No pull needs stopping here, since each holds a reference of its own
// and none can be left at zero. Files still open are closed, not discarded.
static void Toma_Soltar(Toma *t)
{
    if (t == NULL || --t->refs > 0)
        return;
    if (t->llegando != NULL)
        g_byte_array_free(t->llegando, TRUE);
    for (Entrada_Toma &e : t->entradas) {
        if (e.destino != NULL)
            Destino_Cerrar(e.destino);
        g_free(e.carpeta);
        g_free(e.disco);
    }
    for (Mapa_Tomador &m : t->mapas)
        g_free(m.bits);
    if (t->m != NULL)
        Liberar_Manifiesto(t->m);
    g_free(t->mbytes);
    g_free(t->tenidos);
    g_free(t->en_vuelo);
    delete t;
}

// Belongs on the main loop, where Liberar_En_Bucle calls it: it drops the offer's reference on its
// taking, and that count has no lock.
static void Oferta_Liberar(Oferta *o)
{
    if (o->m != NULL)
        Liberar_Manifiesto(o->m);
    if (o->origen != NULL)
        Liberar_Origen(o->origen);
    g_free(o->mbytes);
    Toma_Soltar(o->toma);
    delete o;
}

static gboolean Liberar_En_Bucle(gpointer datos)
{
    Oferta_Liberar((Oferta *)datos);
    return G_SOURCE_REMOVE;
}

// Lets go of a reference; the last one frees the offer on the main loop.
static void Oferta_Soltar(Oferta *o)
{
    // Whether this was the last reference is decided under the lock and kept in a local. Once
    // unlocked, another thread may drop its own, so `o` must not be read again here.
    g_mutex_lock(&cerrojo);
    int ultima = --o->refs == 0;
    g_mutex_unlock(&cerrojo);
    if (ultima)
        g_idle_add(Liberar_En_Bucle, o);
}

// Bit i is in byte i / 8 at place i % 8, lowest first: block 10 is bit 2 of byte 1, mask 0x04. A
// NULL map reads as nothing held.
static int Tiene_Bit(const guint8 *bits, guint32 i) { return bits != NULL && (bits[i / 8] >> (i % 8)) & 1; }
static void Poner_Bit(guint8 *bits, guint32 i) { bits[i / 8] |= (guint8)(1u << (i % 8)); }
static void Quitar_Bit(guint8 *bits, guint32 i) { bits[i / 8] &= (guint8)~(1u << (i % 8)); }

// ---- The window's rows ----

static void Vista_De(const Oferta *o, Vista_Oferta *v)
{
    // The caller holds `cerrojo`, because `hechos` and `servidos` are raised by the threads that
    // pull and serve. In the row the count means bytes prepared and later bytes served for one's
    // own offer, and bytes verified for another's.
    memset(v, 0, sizeof *v);
    memcpy(v->id, o->a.id, LONG_ID_OFERTA);
    g_strlcpy(v->nombre, o->a.nombre, sizeof v->nombre);
    g_strlcpy(v->remitente, o->a.nick, sizeof v->remitente);
    v->tamanho = o->a.total;
    v->estado = o->estado;
    g_strlcpy(v->detalle, o->detalle, sizeof v->detalle);
    if (o->propia) {
        v->hechos = o->estado == OFERTA_PREPARANDO ? o->preparados : o->servidos;
        g_strlcpy(v->carpeta, o->carpeta_local, sizeof v->carpeta);
    } else if (o->toma != NULL) {
        v->hechos = o->toma->hechos;
        v->bytes_por_segundo = o->estado == OFERTA_EN_CURSO ? o->toma->tasa : 0;
        char *carpeta = g_build_filename(o->toma->base, o->toma->remitente, NULL);
        g_strlcpy(v->carpeta, carpeta, sizeof v->carpeta);
        g_free(carpeta);
    }
}

static void Mostrar(Oferta *o)
{
    // With files turned off in the settings, others' offers are still kept and passed on; they
    // just get no row.
    if (!o->propia && !Get_Config()->aceptar_archivos)
        return;
    o->mostrada = 1;
    if (ganchos.poner == NULL)
        return;
    // The row is copied under the lock and handed over after it. A hook that called Archivos_Vista
    // would lock `cerrojo` a second time, and a GMutex is not recursive.
    Vista_Oferta v;
    g_mutex_lock(&cerrojo);
    Vista_De(o, &v);
    g_mutex_unlock(&cerrojo);
    ganchos.poner(&v);
}

static void Avisar(const char *formato, ...) G_GNUC_PRINTF(1, 2);
static void Avisar(const char *formato, ...)
{
    va_list args;
    va_start(args, formato);
    char *texto = g_strdup_vprintf(formato, args);
    va_end(args);
    if (ganchos.aviso != NULL)
        ganchos.aviso(texto);
    g_free(texto);
}

// Replaces any older detail (NULL counts as empty) and redraws the row. Nothing goes to the
// history from here, so a caller that wants the state kept calls Guardar_Toma after this, not
// before.
static void Poner_Estado(Oferta *o, Estado_Oferta estado, const char *detalle)
{
    o->estado = estado;
    g_strlcpy(o->detalle, detalle != NULL ? detalle : "", sizeof o->detalle);
    Mostrar(o);
}

static void Mostrar_Linea(const Oferta *o)
{
    if (ganchos.linea == NULL || (!o->propia && !Get_Config()->aceptar_archivos))
        return;
    char tam[TAM_TEXTO_TAMANHO];
    Texto_Tamanho(o->a.total, tam, sizeof tam);
    // The number of files is told only when there are several and the name has no slash: three
    // files under "fotos" are shown with "3 archivos" before the size.
    char *texto = o->a.archivos > 1 && strchr(o->a.nombre, '/') == NULL
                      ? g_strdup_printf("<%s> ofrece \u00ab%s\u00bb (%u archivos, %s)", o->a.nick, o->a.nombre,
                                        o->a.archivos, tam)
                      : g_strdup_printf("<%s> ofrece \u00ab%s\u00bb (%s)", o->a.nick, o->a.nombre, tam);
    ganchos.linea(texto, o->a.id);
    g_free(texto);
}

// ---- Frames ----

static std::size_t Trama_Oferta(const Oferta *o, guint8 *area)
{
    std::size_t largo = o->largo_carga + 8;
    area[0] = TRAMA_OFERTA;
    Poner_U32(area + 1, (guint32)largo);
    memcpy(area + CABECERA_TRAMA, o->carga, o->largo_carga);
    // The age is sent instead of the time, so the two clocks need not agree. If this clock was set
    // back since, the age would be negative and goes out as 0.
    gint64 edad = MAX(0, g_get_real_time() - o->recibida);
    Poner_U64(area + CABECERA_TRAMA + o->largo_carga, (guint64)edad);
    return CABECERA_TRAMA + largo;
}

static void Enviar_Oferta(const Oferta *o, int sock)
{
    guint8 area[CABECERA_TRAMA + MAX_ANUNCIO + 8];
    Enmarcado_Enviar(sock, area, Trama_Oferta(o, area));
}

static void Enviar_Toma(const guint8 *id, const Id_Autor *autor, int sock)
{
    // The offer's id and the taker's, 16 bytes each: 32 is the one length that Leer_Toma_Trama
    // accepts.
    guint8 area[CABECERA_TRAMA + 32];
    area[0] = TRAMA_TOMA;
    Poner_U32(area + 1, 32);
    memcpy(area + CABECERA_TRAMA, id, 16);
    memcpy(area + CABECERA_TRAMA + 16, autor->b, 16);
    Enmarcado_Enviar(sock, area, sizeof area);
}

// To every framed link but `salvo`; a copy may close links while it is told (a failed send).
static void A_Todos(void (*enviar)(int sock, const void *datos), const void *datos, int salvo)
{
    // Walks a copy because a link closed by a failed send is erased from `enlaces` during the
    // walk. `salvo` is the link the news came from, or -1 to leave out none.
    std::vector<int> copia = enlaces;
    for (int sock : copia)
        if (sock != salvo)
            enviar(sock, datos);
}

static const Id_Autor *Propio() { return Enmarcado_Autor_Propio(); }

// What this copy takes, told on `sock`.
static void Decir_Tomas(int sock)
{
    if (Propio() == NULL)
        return;
    // Paused and finished takings are told too, since their blocks can be served to others.
    // Private ones are left out: Servir_Rango gives nothing of them to anybody.
    for (Oferta *o : ofertas)
        if (!o->borrada && o->toma != NULL && o->toma->viva && !Es_Privada(o))
            Enviar_Toma(o->a.id, Propio(), sock);
}

static void Decir_Ofertas(int sock)
{
    gint64 ahora = g_get_real_time();
    // Left out are offers still being prepared, which have no announcement yet, private ones,
    // which Entregar_Privadas sends, and those past VIGENCIA_OFERTA, which the receiver would drop
    // anyway.
    for (Oferta *o : ofertas)
        if (!o->borrada && o->largo_carga > 0 && !Es_Privada(o) && ahora - o->recibida < VIGENCIA_OFERTA)
            Enviar_Oferta(o, sock);
    Decir_Tomas(sock);
}

// Takes one frame's worth from the link's credit: 0 once it has none left.
static int Gastar_Credito(int sock)
{
    gint64 ahora = g_get_monotonic_time();
    Ritmo_Enlace *r = NULL;
    for (Ritmo_Enlace &x : ritmos)
        if (x.sock == sock)
            r = &x;
    if (r == NULL) {
        ritmos.push_back({sock, (double)MAX_RAFAGA_OFERTAS, ahora});
        r = &ritmos.back();
    }
    // Credit grows with the time since the last refill and stops at MAX_RAFAGA_OFERTAS: 500000 µs
    // give back half of MAX_OFERTAS_POR_SEGUNDO.
    r->credito = MIN((double)MAX_RAFAGA_OFERTAS, r->credito + (double)(ahora - r->visto) * MAX_OFERTAS_POR_SEGUNDO / 1e6);
    r->visto = ahora;
    if (r->credito < 1)
        return 0;
    r->credito -= 1;
    return 1;
}

static void Al_Cambiar_Enlace(int sock, int alta)
{
    // What is tied to this number is cleared first, for a new link as well: the system reuses
    // socket numbers, and old credit or an old `entregada_a` would pass to a different peer. With
    // `entregada_a` back at 0, a private offer is sent again when its member returns.
    std::erase(enlaces, sock);
    std::erase_if(ritmos, [&](const Ritmo_Enlace &r) { return r.sock == sock; });
    for (Oferta *o : ofertas)
        if (o->entregada_a == sock)
            o->entregada_a = 0;
    if (!alta)
        return;
    enlaces.push_back(sock);
    ultima_alta = g_get_monotonic_time();
    Decir_Ofertas(sock);
    Programar();
}

// Expired offers still in the list count as well; Leer_Oferta_Trama holds an author to
// MAX_OFERTAS_POR_AUTOR with this.
static int Contar_De_Autor(const Id_Autor *autor)
{
    int n = 0;
    for (Oferta *o : ofertas)
        if (!o->borrada && Mismo(&o->a.autor, autor))
            n++;
    return n;
}

// Takes the offer out of the window and the list and drops the list's reference. A thread busy
// serving it keeps its own, so the memory outlives this call; even the last release frees it
// later, from an idle call.
static void Quitar_Oferta(Oferta *o)
{
    if (o->mostrada && ganchos.quitar != NULL)
        ganchos.quitar(o->a.id);
    g_mutex_lock(&cerrojo);
    o->borrada = 1;
    g_mutex_unlock(&cerrojo);
    std::erase(ofertas, o);
    Oferta_Soltar(o);
}

// Room for one more offer: the oldest seen that is neither one's own nor taken goes.
static int Hacer_Sitio()
{
    if ((int)ofertas.size() < MAX_OFERTAS)
        return 1;
    for (Oferta *o : ofertas)
        if (!o->propia && o->toma == NULL) {
            // Quitar_Oferta erases from `ofertas`, which spoils the iterator of this loop, so the
            // function returns at once.
            Quitar_Oferta(o);
            return 1;
        }
    return 0;
}

static Oferta *Nueva_Oferta()
{
    // The parentheses zero the plain fields, so pointers start as NULL and counts as 0. The one
    // reference set here is the list's, dropped by Quitar_Oferta or Soltar_Todo.
    Oferta *o = new Oferta();
    o->refs = 1;
    return o;
}

static void Guardar_Vista(const Oferta *o)
{
    // `recibida` is stored with the announcement so that the offer's age runs on across a restart.
    // Desde_Historial finds own offers and takings through these records, so one without its
    // announcement is not brought back.
    GBytes *b = g_bytes_new(o->carga, o->largo_carga);
    Archivos_Guardar_Oferta(Get_Config()->llave, o->a.id, o->a.autor.b, o->recibida, b);
    g_bytes_unref(b);
}

// Checks a peer's offer, keeps it, passes it on and shows it. -1 is for a frame that is malformed
// or comes too fast; 0 also covers offers left aside, such as expired, own or known ones. Leaving
// a known id aside is what stops an offer from going round for ever among links that form a ring.
static int Leer_Oferta_Trama(int sock, const guint8 *carga, std::size_t largo)
{
    if (!Gastar_Credito(sock)) {
        printf("Un peer enmarcado envia ofertas de archivos sin medida: enlace cerrado\n");
        return -1;
    }
    Anuncio a;
    char motivo[TAM_MOTIVO_MANIFIESTO];
    if (largo < 8 || !Leer_Anuncio(carga, largo - 8, &a, motivo, sizeof motivo)) {
        printf("Oferta de archivos mal formada de un peer enmarcado (%s): enlace cerrado\n", largo < 8 ? "corta" : motivo);
        return -1;
    }
    // The cap comes before the cast: an age of 2^63 or more would turn negative as a gint64 and
    // pass for a fresh offer.
    gint64 edad = (gint64)MIN(Sacar_U64(carga + largo - 8), (guint64)VIGENCIA_OFERTA);
    const Id_Autor *propio = Propio();
    if (edad >= VIGENCIA_OFERTA || propio == NULL || Mismo(&a.autor, propio) || Buscar_Oferta(a.id) != NULL)
        return 0;
    int privada = !Es_Cero(a.destinatario.b, LONG_AUTOR);
    // A private offer goes from its author to its member alone, never passed on.
    if (privada) {
        Id_Autor del_enlace;
        // A link that has not yet told which member it is fails this test as well.
        if (!Mismo(&a.destinatario, propio) || !Miembros_Autor_De(sock, &del_enlace) || !Mismo(&del_enlace, &a.autor))
            return 0;
    }
    // The author's limit is tested before Hacer_Sitio, which may throw out an older offer. The
    // other way round, an offer refused for its author would still cost another its place.
    if (Contar_De_Autor(&a.autor) >= MAX_OFERTAS_POR_AUTOR || !Hacer_Sitio())
        return 0;
    Oferta *o = Nueva_Oferta();
    o->a = a;
    o->largo_carga = largo - 8;
    memcpy(o->carga, carga, o->largo_carga);
    // The age becomes a time on this clock: an offer that arrives two hours old is recorded as two
    // hours old, so being passed on does not lengthen its life.
    o->recibida = g_get_real_time() - edad;
    o->estado = OFERTA_OFRECIDA;
    ofertas.push_back(o);
    Guardar_Vista(o);
    if (!privada)
        A_Todos([](int s, const void *d) { Enviar_Oferta((const Oferta *)d, s); }, o, sock);
    Mostrar_Linea(o);
    Mostrar(o);
    return 0;
}

// Records who else takes an offer, for Reparto to share out the blocks and Pedir_Mapas to ask what
// they hold. A taker already listed is not passed on again, so the news stops where it is known;
// beyond MAX_TOMADORES it is neither kept nor passed on.
static int Leer_Toma_Trama(int sock, const guint8 *carga, std::size_t largo)
{
    if (!Gastar_Credito(sock)) {
        printf("Un peer enmarcado anuncia tomas de archivos sin medida: enlace cerrado\n");
        return -1;
    }
    if (largo != 32) {
        printf("Toma de archivos mal formada de un peer enmarcado: enlace cerrado\n");
        return -1;
    }
    Oferta *o = Buscar_Oferta(carga);
    Id_Autor autor;
    memcpy(autor.b, carga + 16, LONG_AUTOR);
    const Id_Autor *propio = Propio();
    if (o == NULL || Es_Privada(o) || propio == NULL || Mismo(&autor, propio) || Mismo(&autor, &o->a.autor))
        return 0;
    for (const Id_Autor &t : o->tomadores)
        if (Mismo(&t, &autor))
            return 0;
    if ((int)o->tomadores.size() >= MAX_TOMADORES)
        return 0;
    o->tomadores.push_back(autor);
    struct Dato {
        const guint8 *id;
        const Id_Autor *autor;
    } d = {o->a.id, &autor};
    A_Todos([](int s, const void *p) { Enviar_Toma(((const Dato *)p)->id, ((const Dato *)p)->autor, s); }, &d, sock);
    Programar();
    return 0;
}

// ---- Serving, on the file connections' threads ----

// The offer of `id` with a reference taken (Oferta_Soltar), or NULL.
static Oferta *Tomar_Referencia(const guint8 *id)
{
    // The caller holds `cerrojo`: the search and the raised count are one locked stretch, so the
    // offer cannot be freed between them.
    Oferta *o = Buscar_Oferta(id);
    if (o != NULL)
        o->refs++;
    return o;
}

static Estado_Archivo Copiar_Manifiesto(const guint8 *bytes, gsize mlargo, guint64 desde, guint8 *area, gsize largo,
                                        gsize *leidos)
{
    // A range that starts past the end is refused, and one that runs over it is cut: 100 bytes
    // asked at 950 of a manifest of 1000 give 50.
    if (desde >= mlargo)
        return ESTADO_FUERA;
    *leidos = (gsize)MIN((guint64)largo, mlargo - desde);
    memcpy(area, bytes + desde, *leidos);
    return ESTADO_DADO;
}

static gboolean Avisar_Cambiada(gpointer datos)
{
    // Holds the reference that Servir_Rango took for it. The state is looked at again because the
    // offer may have been withdrawn before this call came round.
    Oferta *o = (Oferta *)datos;
    if (!o->borrada && o->estado == OFERTA_PROPIA) {
        Avisar("Un archivo de \u00ab%s\u00bb cambi\u00f3 desde que se ofreci\u00f3: ya no se sirve", o->a.nombre);
        Poner_Estado(o, OFERTA_FALLIDA, "Un archivo cambi\u00f3 desde la oferta");
    }
    Oferta_Soltar(o);
    return G_SOURCE_REMOVE;
}

// Answers one read on a file connection's thread. Under the lock it only decides: a refusal,
// manifest bytes copied at once, or the place to read from. The disk is read after the unlock, so
// a slow one does not hold up the window, and the reference keeps `o` and its `origen` alive until
// the end.
static Estado_Archivo Servir_Rango(const char *ip, const guint8 id[LONG_ID_OFERTA], guint32 archivo, guint64 desde,
                                   guint8 *area, gsize largo, gsize *leidos)
{
    *leidos = 0;
    g_mutex_lock(&cerrojo);
    Oferta *o = Tomar_Referencia(id);
    if (o == NULL) {
        g_mutex_unlock(&cerrojo);
        return ESTADO_SIN_OFERTA;
    }
    // The answer unless something below changes it; it also stands when the file cannot be opened
    // or read.
    Estado_Archivo r = ESTADO_NO_TENIDO;
    char *ruta = NULL;
    const Origen_Manifiesto *origen = NULL;
    // A private offer is served by its author alone, and only to the address it was delivered to.
    // A copy that took one gives none of it.
    if (Es_Privada(o) && (!o->propia || strcmp(ip, o->ip_destinatario) != 0)) {
        r = ESTADO_NO_PARA_TI;
    } else if (o->propia && o->mbytes != NULL) {
        if (archivo == ARCHIVO_MANIFIESTO)
            r = Copiar_Manifiesto(o->mbytes, o->mlargo, desde, area, largo, leidos);
        else if (o->cambiada)
            r = ESTADO_CAMBIADO;
        else if (archivo >= (guint32)o->m->num_entradas)
            r = ESTADO_SIN_OFERTA;
        else
            origen = o->origen;
    } else if (o->toma != NULL && o->toma->m != NULL) {
        Toma *t = o->toma;
        if (archivo == ARCHIVO_MANIFIESTO) {
            r = Copiar_Manifiesto(t->mbytes, t->mlargo, desde, area, largo, leidos);
        } else if (archivo >= (guint32)t->m->num_entradas) {
            r = ESTADO_SIN_OFERTA;
        } else {
            const Entrada_Manifiesto *e = &t->m->entradas[archivo];
            const Entrada_Toma *et = &t->entradas[archivo];
            guint64 fin = desde + largo;
            // The whole range must lie within the file and each block it touches must be verified:
            // with blocks of 1000 bytes, 500 bytes from 1800 touch blocks 1 and 2. A file in
            // ENTRADA_TERMINANDO is left out because its name on disk is about to change.
            int todos = desde < e->tamanho && fin <= e->tamanho && et->disco != NULL &&
                        (et->estado == ENTRADA_ABIERTA || et->estado == ENTRADA_TERMINADA);
            for (guint64 b = desde / t->m->tam_bloque; todos && b * t->m->tam_bloque < fin; b++)
                todos = Tiene_Bit(t->tenidos, e->primer_bloque + (guint32)b);
            if (todos)
                ruta = g_build_filename(et->carpeta, et->disco, NULL);
            else if (desde >= e->tamanho)
                r = ESTADO_FUERA;
        }
    }
    g_mutex_unlock(&cerrojo);
    if (origen != NULL) {
        Resultado_Origen leido = Leer_Origen(origen, (int)archivo, desde, area, largo, leidos);
        if (leido == ORIGEN_LEIDO) {
            r = ESTADO_DADO;
            g_mutex_lock(&cerrojo);
            o->servidos += *leidos;
            g_mutex_unlock(&cerrojo);
        } else if (leido == ORIGEN_CAMBIADO) {
            r = ESTADO_CAMBIADO;
            g_mutex_lock(&cerrojo);
            // Only the first thread to meet the change takes a reference and queues the notice, so
            // the user is told once however many reads run into it.
            int antes = o->cambiada;
            o->cambiada = 1;
            if (!antes)
                o->refs++;
            g_mutex_unlock(&cerrojo);
            if (!antes)
                g_idle_add(Avisar_Cambiada, o);
        } else {
            r = ESTADO_FUERA;
        }
    } else if (ruta != NULL) {
        // The name was taken before the unlock. If the file has gone to its final name since, the
        // open fails and the peer is told ESTADO_NO_TENIDO. O_NOFOLLOW refuses a symbolic link in
        // the file's place. pread may give less than was asked, and `leidos` tells how much.
        int fd = open(ruta, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ssize_t n = fd >= 0 ? pread(fd, area, largo, (off_t)desde) : -1;
        if (fd >= 0)
            close(fd);
        if (n > 0) {
            *leidos = (gsize)n;
            r = ESTADO_DADO;
        }
        g_free(ruta);
    }
    Oferta_Soltar(o);
    return r;
}

// Gives the caller a new bitmap of the blocks held, which the caller then owns: every block for
// one's own offer, a copy of `tenidos` for a taking. Without a manifest the number of blocks is
// not known and the answer is ESTADO_NO_TENIDO. It all happens under the lock, so no reference is
// taken.
static Estado_Archivo Servir_Mapa(const char *ip, const guint8 id[LONG_ID_OFERTA], guint8 **bits, gsize *largo)
{
    g_mutex_lock(&cerrojo);
    Oferta *o = Buscar_Oferta(id);
    Estado_Archivo r = ESTADO_NO_TENIDO;
    if (o == NULL) {
        r = ESTADO_SIN_OFERTA;
    } else if (Es_Privada(o) && (!o->propia || strcmp(ip, o->ip_destinatario) != 0)) {
        r = ESTADO_NO_PARA_TI;
    } else {
        const Manifiesto *m = o->propia ? o->m : o->toma != NULL ? o->toma->m : NULL;
        if (m != NULL) {
            *largo = (m->num_bloques + 7) / 8;
            *bits = (guint8 *)g_malloc0(MAX(*largo, 1));
            // Ten blocks make two bytes, 0xff and 0x03: the bits past the last block stay 0.
            if (o->propia)
                for (guint32 i = 0; i < m->num_bloques; i++)
                    Poner_Bit(*bits, i);
            else
                memcpy(*bits, o->toma->tenidos, *largo);
            r = ESTADO_DADO;
        }
    }
    g_mutex_unlock(&cerrojo);
    return r;
}

// ---- Taking ----

struct Tirada_Toma {
    // Counted references, dropped in Acabo_Bloques or Acabo_Manifiesto, so that a late callback
    // still finds both whatever became of the taking.
    Oferta *o;
    Toma *t;
    Tirada *tirada;
    Id_Autor de;
    char ip[64];
    guint32 entrada;
    guint32 primero, cuantos;  // blocks, in the offer's numbering
    guint32 actual;            // the block being hashed
    guint64 en_bloque;         // its bytes hashed so far
    gnutls_hash_hd_t hash;
    // This and `error_disco` are set on the pull's thread just before it stops the pull.
    // Acabo_Bloques reads them to tell a bad block or a full disk from a broken connection.
    int fallo_hash;
    int error_disco;
    std::vector<guint32> hechos;  // verified, not yet marked in the history (guarded)
};

// `b` counts within the file. The last block is whatever remains: with blocks of 1000 bytes and a
// file of 2500, block 2 has 500. `b` must be below the file's number of blocks, or the subtraction
// wraps round.
static guint64 Largo_Bloque(const Manifiesto *m, const Entrada_Manifiesto *e, guint32 b)
{
    guint64 desde = (guint64)b * m->tam_bloque;
    return MIN((guint64)m->tam_bloque, e->tamanho - desde);
}

// On the pull's thread: each piece written where it goes and hashed into its block.
static int Llego_Bloque(void *datos, guint32, guint64 desde, const guint8 *bytes, gsize n)
{
    Tirada_Toma *tt = (Tirada_Toma *)datos;
    const Manifiesto *m = tt->t->m;
    const Entrada_Manifiesto *e = &m->entradas[tt->entrada];
    Destino *destino = tt->t->entradas[tt->entrada].destino;
    // A piece need not end where a block does, so it is cut at block edges: with blocks of 1000
    // bytes and 900 already hashed, a piece of 300 gives 100 to this block and 200 to the next.
    while (n > 0) {
        guint32 b = tt->actual - e->primer_bloque;
        guint64 largo_bloque = Largo_Bloque(m, e, b);
        gsize k = (gsize)MIN((guint64)n, largo_bloque - tt->en_bloque);
        int r = Destino_Escribir(destino, desde, bytes, k);
        if (r != 0) {
            tt->error_disco = r;
            return -1;
        }
        gnutls_hash(tt->hash, bytes, k);
        tt->en_bloque += k;
        desde += k;
        bytes += k;
        n -= k;
        if (tt->en_bloque == largo_bloque) {
            guint8 hecho[LONG_HASH_ARCHIVO];
            // gnutls_hash_output also resets the state, so the same handle starts the next block
            // afresh.
            gnutls_hash_output(tt->hash, hecho);
            // The bad bytes are already on disk, but without its bit in `tenidos` the block still
            // counts as missing and is written over when it is pulled again.
            if (memcmp(hecho, Hash_Bloque(m, (int)tt->entrada, b), LONG_HASH_ARCHIVO) != 0) {
                tt->fallo_hash = 1;
                return -1;
            }
            // The bit is set only after the bytes are written and checked, because Servir_Rango
            // takes it as leave to send them to others.
            g_mutex_lock(&cerrojo);
            Poner_Bit(tt->t->tenidos, tt->actual);
            tt->t->hechos += largo_bloque;
            tt->hechos.push_back(tt->actual);
            g_mutex_unlock(&cerrojo);
            tt->actual++;
            tt->en_bloque = 0;
        }
    }
    return 0;
}

static void Marcar_Hechos(Oferta *o, Tirada_Toma *tt)
{
    // The list is swapped out under the lock so that the history is written without holding it.
    // Marks are written when a pull ends, not block by block, so a kill in the middle loses those
    // of the running pulls.
    g_mutex_lock(&cerrojo);
    std::vector<guint32> hechos;
    hechos.swap(tt->hechos);
    g_mutex_unlock(&cerrojo);
    for (guint32 b : hechos)
        Archivos_Marcar_Bloque(Get_Config()->llave, o->a.id, b);
}

static void Descartar_Toma(Oferta *o);
static void Guardar_Toma(Oferta *o);

// Ends a taking that cannot go on. Descartar_Toma goes first to stop the pulls, and Guardar_Toma
// last, because it stores `o->estado`, which must be OFERTA_FALLIDA by then.
static void Toma_Fallida(Oferta *o, const char *detalle)
{
    Avisar("No se pudo recibir \u00ab%s\u00bb: %s", o->a.nombre, detalle);
    printf("Transferencia de \"%s\" fallida: %s\n", o->a.nombre, detalle);
    fflush(stdout);
    Descartar_Toma(o);
    Poner_Estado(o, OFERTA_FALLIDA, detalle);
    Guardar_Toma(o);
}

// Puts a holder on the list that Elegir_Tirada passes over, once, for the rest of this taking.
// Both callers leave out the one who offered, who may be the only source there is.
static void Es_Malo(Toma *t, const Id_Autor *autor)
{
    for (const Id_Autor &m : t->malos)
        if (Mismo(&m, autor))
            return;
    t->malos.push_back(*autor);
}

// Settles one pull and decides what its end means. A disk error, or a refusal by the one who
// offered, ends the taking; a bad block shuts out the taker that sent it; other failures wait and
// are tried again; a cancelled pull counts for nothing. If the taking is no longer alive, only the
// hash and the references are let go.
static void Acabo_Bloques(void *datos, Resultado_Tirada resultado, const char *motivo)
{
    Tirada_Toma *tt = (Tirada_Toma *)datos;
    Oferta *o = tt->o;
    Toma *t = tt->t;
    gnutls_hash_deinit(tt->hash, NULL);
    if (t->viva) {
        std::erase(t->tiradas, tt);
        // Done before the outcome is judged: blocks verified before the pull broke are still good
        // and belong in the history.
        Marcar_Hechos(o, tt);
        // Blocks that did not arrive become free to pull again; those that did are kept out by
        // their bit in `tenidos`.
        for (guint32 b = tt->primero; b < tt->primero + tt->cuantos; b++)
            Quitar_Bit(t->en_vuelo, b);
        int del_oferente = Mismo(&tt->de, &o->a.autor);
        if (tt->error_disco != 0) {
            Toma_Fallida(o, g_strerror(tt->error_disco));
        } else if (tt->fallo_hash) {
            printf("Un bloque de \"%s\" de %s no cuadra con su hash: se pide a otro\n", o->a.nombre, tt->ip);
            fflush(stdout);
            if (!del_oferente) {
                Es_Malo(t, &tt->de);
            } else if (++t->fallos_hash >= MAX_FALLOS_HASH) {
                // Nobody else holds it: what the one who offered sends is not what it offered.
                Toma_Fallida(o, "lo que llega no cuadra con lo ofrecido");
            } else {
                // The wait is 500 ms for each bad block so far. Good blocks in between do not
                // lower `fallos_hash`, so MAX_FALLOS_HASH holds for the whole taking.
                t->reintento = g_get_monotonic_time() + t->fallos_hash * 500 * (gint64)1000;
            }
        } else if (del_oferente && (resultado == TIRADA_CAMBIADO || resultado == TIRADA_SIN_OFERTA ||
                                    resultado == TIRADA_NO_PARA_TI || resultado == TIRADA_FUERA)) {
            Toma_Fallida(o, Resultado_Tirada_Texto(resultado));
        } else if (resultado != TIRADA_HECHA && resultado != TIRADA_CANCELADA) {
            // Being busy or out of reach says nothing against a holder, so it stays in use; after
            // other failures it is not asked for blocks again.
            if (!del_oferente && resultado != TIRADA_OCUPADO && resultado != TIRADA_SIN_CONEXION)
                Es_Malo(t, &tt->de);
            t->fallos++;
            // 500 ms for each failure in a row, counting at most ten: 0.5 s after the first, 5 s
            // from the tenth on. The wait holds back the whole taking, not just this holder, and a
            // pull that completes sets the count to 0.
            t->reintento = g_get_monotonic_time() + MIN(t->fallos, 10) * 500 * (gint64)1000;
            printf("Transferencia de \"%s\" con %s: %s (%s)\n", o->a.nombre, tt->ip, Resultado_Tirada_Texto(resultado),
                   motivo != NULL ? motivo : "");
            fflush(stdout);
        } else if (resultado == TIRADA_HECHA) {
            t->fallos = 0;
        }
    }
    Toma_Soltar(t);
    Oferta_Soltar(o);
    delete tt;
    Programar();
}

// The address of a member by its id, when it is linked now.
static int Direccion_De(const Id_Autor *autor, char *ip, std::size_t tam) { return Miembros_Ip_De_Autor(autor, ip, tam); }

// Starts one pull of consecutive blocks of one file. The caller has already seen that the file is
// open and that the blocks are free; neither is tested here.
static void Empezar_Tirada(Oferta *o, guint32 entrada, guint32 primero, guint32 cuantos, const Id_Autor *de,
                           const char *ip)
{
    Toma *t = o->toma;
    const Entrada_Manifiesto *e = &t->m->entradas[entrada];
    Tirada_Toma *tt = new Tirada_Toma();
    tt->o = o;
    tt->t = t;
    tt->de = *de;
    g_strlcpy(tt->ip, ip, sizeof tt->ip);
    tt->entrada = entrada;
    tt->primero = tt->actual = primero;
    tt->cuantos = cuantos;
    if (gnutls_hash_init(&tt->hash, GNUTLS_DIG_SHA256) != 0) {
        delete tt;
        return;
    }
    // `primero` is in the offer's numbering and becomes an offset in the file: block 12 of a file
    // that starts at block 10, with blocks of 1000 bytes, begins at byte 2000. The end is cut to
    // the file's size, for the last block may be short.
    guint64 desde = (guint64)(primero - e->primer_bloque) * t->m->tam_bloque;
    guint64 fin = MIN((guint64)(primero - e->primer_bloque + cuantos) * t->m->tam_bloque, e->tamanho);
    // References and in-flight bits are in place before Tirar_Rangos is called, because its thread
    // may deliver bytes to Llego_Bloque before that call returns.
    g_mutex_lock(&cerrojo);
    o->refs++;
    g_mutex_unlock(&cerrojo);
    t->refs++;
    for (guint32 b = primero; b < primero + cuantos; b++)
        Poner_Bit(t->en_vuelo, b);
    t->tiradas.push_back(tt);
    tt->tirada = Tirar_Rangos(ip, o->a.id, entrada, desde, fin - desde, Llego_Bloque, Acabo_Bloques, tt);
    // The pull did not start, so the steps above are undone here. Plain decrements are enough: the
    // list still holds the offer and the offer still holds the taking, so neither count reaches
    // zero.
    if (tt->tirada == NULL) {
        tt->hash != NULL ? gnutls_hash_deinit(tt->hash, NULL) : (void)0;
        std::erase(t->tiradas, tt);
        for (guint32 b = primero; b < primero + cuantos; b++)
            Quitar_Bit(t->en_vuelo, b);
        t->refs--;
        g_mutex_lock(&cerrojo);
        o->refs--;
        g_mutex_unlock(&cerrojo);
        delete tt;
    }
}

// ---- Disk work off the main loop ----

enum Tipo_Obra { OBRA_ABRIR, OBRA_TERMINAR, OBRA_VERIFICAR, OBRA_ESPACIO };

// A job for the pool together with its result. The pool's thread fills it in; Obra_Hecha or
// Espacio_Medido applies it on the main loop and frees it. An OBRA_ESPACIO comes before there is a
// taking: its `t` is NULL and it carries its own `base`.
struct Obra {
    Tipo_Obra tipo;
    Oferta *o;
    Toma *t;
    guint32 entrada;
    Destino *destino;
    int ok;
    char nombre[MAX_LONG_COMPONENTE + 1];
    char motivo[TAM_MOTIVO_MANIFIESTO];
    std::vector<guint32> tenidos;  // verified blocks of a resumed file
    char *base;                    // OBRA_ESPACIO: the download folder, and its free bytes found
    guint64 libre;
};

static int Espacio_Libre(const char *carpeta, guint64 *libre);
static void Espacio_Medido(Obra *w);

static GThreadPool *obras;

static gboolean Obra_Hecha(gpointer datos);

// Runs on a thread of the pool and writes nothing into the offer or the taking: results stay in
// `w`, and the idle call takes them to the main loop. The references in `w` keep `o` and `t` alive
// meanwhile.
static void Hacer_Obra(gpointer datos, gpointer)
{
    Obra *w = (Obra *)datos;
    if (w->tipo == OBRA_ESPACIO) {
        w->ok = Espacio_Libre(w->base, &w->libre);
        g_idle_add(Obra_Hecha, w);
        return;
    }
    Toma *t = w->t;
    const Manifiesto *m = t->m;
    const Entrada_Manifiesto *e = &m->entradas[w->entrada];
    switch (w->tipo) {
    case OBRA_ESPACIO:
        break;
    case OBRA_ABRIR:
    case OBRA_VERIFICAR:
        w->destino = Destino_Reanudar(t->base, w->o->a.nick, e->ruta, e->tamanho, w->motivo, sizeof w->motivo);
        // Each block of the file is read back against its hash, not just those the history marks:
        // one written shortly before a kill may have no mark and still be whole. OBRA_ABRIR skips
        // this, so its file starts with no block held.
        if (w->destino != NULL && w->tipo == OBRA_VERIFICAR)
            for (guint32 b = 0; b < e->num_bloques; b++)
                if (Destino_Verificar_Bloque(w->destino, (guint64)b * m->tam_bloque, (gsize)Largo_Bloque(m, e, b),
                                             Hash_Bloque(m, (int)w->entrada, b)) == 1)
                    w->tenidos.push_back(e->primer_bloque + b);
        if (w->destino != NULL)
            Destino_Nombre_Parte(w->destino, w->nombre, sizeof w->nombre);
        w->ok = w->destino != NULL;
        break;
    case OBRA_TERMINAR:
        // Given the file's whole hash to check and room for its final name. The Destino is not
        // used again after this, whatever the outcome, and the NULL is what Obra_Hecha puts in the
        // entry.
        w->ok = Destino_Terminar(w->destino, e->hash, w->nombre, sizeof w->nombre, w->motivo, sizeof w->motivo);
        w->destino = NULL;
        break;
    }
    g_idle_add(Obra_Hecha, w);
}

// Queues a disk job for one file. The entry's state changes here, before the job runs, so the next
// pass does not queue the same job again.
static void Encargar(Tipo_Obra tipo, Oferta *o, guint32 entrada)
{
    Obra *w = new Obra();
    w->tipo = tipo;
    w->o = o;
    w->t = o->toma;
    w->entrada = entrada;
    g_mutex_lock(&cerrojo);
    o->refs++;
    Entrada_Toma &et = o->toma->entradas[entrada];
    // The Destino moves from the entry to the job, so that Descartar_Toma cannot discard it while
    // the pool works on it. By now all the file's blocks are verified, so no pull has anything
    // left to write. `abiertas` stays as it is, since the file was counted when it was opened.
    if (tipo == OBRA_TERMINAR) {
        w->destino = et.destino;
        et.destino = NULL;
        et.estado = ENTRADA_TERMINANDO;
    } else {
        et.estado = ENTRADA_ABRIENDO;
        o->toma->abiertas++;
    }
    g_mutex_unlock(&cerrojo);
    o->toma->refs++;
    if (tipo == OBRA_VERIFICAR)
        o->toma->verificando++;
    g_thread_pool_push(obras, w, NULL);
}

static void Terminada_Si_Todo(Oferta *o);

// Applies a job's result to the taking on the main loop, drops the job's references and calls
// Programar, for a file just opened can now be pulled into.
static gboolean Obra_Hecha(gpointer datos)
{
    Obra *w = (Obra *)datos;
    if (w->tipo == OBRA_ESPACIO) {
        Espacio_Medido(w);
        return G_SOURCE_REMOVE;
    }
    Oferta *o = w->o;
    Toma *t = w->t;
    if (w->tipo == OBRA_VERIFICAR)
        t->verificando--;
    // The taking was cancelled or replaced while the job ran. Its result is dropped, and a Destino
    // it opened is closed here because no entry will own it.
    if (!t->viva || o->toma != t) {
        if (w->destino != NULL)
            Destino_Cerrar(w->destino);
    } else {
        Entrada_Toma &et = t->entradas[w->entrada];
        g_mutex_lock(&cerrojo);
        if (w->ok) {
            g_free(et.disco);
            et.disco = g_strdup(w->nombre);
            et.estado = w->tipo == OBRA_TERMINAR ? ENTRADA_TERMINADA : ENTRADA_ABIERTA;
            et.destino = w->destino;
            // Testing the bit first keeps `hechos` from counting a block twice.
            for (guint32 b : w->tenidos)
                if (!Tiene_Bit(t->tenidos, b)) {
                    Poner_Bit(t->tenidos, b);
                    t->hechos += Largo_Bloque(t->m, &t->m->entradas[w->entrada], b - t->m->entradas[w->entrada].primer_bloque);
                }
        } else {
            et.estado = ENTRADA_FALLIDA;
        }
        g_mutex_unlock(&cerrojo);
        for (guint32 b : w->tenidos)
            Archivos_Marcar_Bloque(Get_Config()->llave, o->a.id, b);
        if (!w->ok) {
            Toma_Fallida(o, w->motivo);
        } else if (w->tipo == OBRA_TERMINAR) {
            // Saved after each finished file, so that a restart does not take that file again.
            Guardar_Toma(o);
            Terminada_Si_Todo(o);
        }
    }
    Toma_Soltar(t);
    Oferta_Soltar(o);
    delete w;
    Programar();
    return G_SOURCE_REMOVE;
}

// ---- The taking's state in the history: the finished files and the manifest ----

static GBytes *Datos_Toma(const Toma *t)
{
    // The number of files (u32), a bit for each finished one, then the manifest's bytes: ten files
    // take 4 + 2 bytes before the manifest, with file 9 at bit 1 of the second bitmap byte.
    // Without a manifest only a count of 0 is written. Reanudar_Toma reads this layout, so the two
    // must change together.
    GByteArray *b = g_byte_array_new();
    guint8 n[4];
    guint32 entradas = t->m != NULL ? (guint32)t->m->num_entradas : 0;
    Poner_U32(n, entradas);
    g_byte_array_append(b, n, 4);
    for (guint32 i = 0; i < entradas; i += 8) {
        guint8 byte = 0;
        for (guint32 j = i; j < MIN(i + 8, entradas); j++)
            if (t->entradas[j].estado == ENTRADA_TERMINADA)
                byte |= (guint8)(1u << (j - i));
        g_byte_array_append(b, &byte, 1);
    }
    if (t->mbytes != NULL)
        g_byte_array_append(b, t->mbytes, (guint)t->mlargo);
    return g_byte_array_free_to_bytes(b);
}

static void Guardar_Toma(Oferta *o)
{
    if (o->toma == NULL)
        return;
    GBytes *datos = Datos_Toma(o->toma);
    Archivos_Guardar_Toma(Get_Config()->llave, o->a.id, o->toma->base, (int)o->estado, datos);
    g_bytes_unref(datos);
}

static void Terminada_Si_Todo(Oferta *o)
{
    Toma *t = o->toma;
    // One file not yet finished is enough to leave. Otherwise the state is set before
    // Guardar_Toma, so that the history holds OFERTA_TERMINADA and the next start queues no checks
    // for this taking.
    for (const Entrada_Toma &e : t->entradas)
        if (e.estado != ENTRADA_TERMINADA)
            return;
    Poner_Estado(o, OFERTA_TERMINADA, "");
    Guardar_Toma(o);
    if (ganchos.recibido != NULL)
        ganchos.recibido(o->a.nombre);
}

// ---- Choosing what to pull from whom ----

// Who else takes the offer, in one order every taker sees: block runs are shared out among them,
// each pulling its share from the one who offered and the rest from the others.
static void Reparto(const Oferta *o, int *yo, int *cuantos)
{
    // Sorting by id gives the takers the same order without a word between them, as long as their
    // lists agree. When they differ, two may pull the same blocks or leave some to nobody; the
    // second pass of Elegir_Tirada picks up the latter.
    std::vector<Id_Autor> todos = o->tomadores;
    todos.push_back(*Propio());
    std::sort(todos.begin(), todos.end(), [](const Id_Autor &a, const Id_Autor &b) { return memcmp(a.b, b.b, LONG_AUTOR) < 0; });
    *cuantos = (int)todos.size();
    for (int i = 0; i < *cuantos; i++)
        if (Mismo(&todos[(std::size_t)i], Propio()))
            *yo = i;
}

// With three takers, blocks 0 to 3 fall to the first, 4 to 7 to the second, 8 to 11 to the third
// and 12 to 15 to the first again.
constexpr guint32 BLOQUES_REPARTO = 4;  // runs of blocks shared out among the takers

// Files of the taking open or being opened, counted once a pass and then as they are asked for: a
// folder of thousands is written a few at a time.
static void Contar_Abiertas(Toma *t)
{
    t->abiertas = 0;
    for (const Entrada_Toma &e : t->entradas)
        t->abiertas += e.estado == ENTRADA_ABRIENDO || e.estado == ENTRADA_ABIERTA || e.estado == ENTRADA_TERMINANDO;
}

static int Abiertas(const Toma *t) { return t->abiertas; }

// A block on its way is not free either: a second pull would fetch and write the same bytes.
static int Libre(const Toma *t, guint32 b) { return !Tiene_Bit(t->tenidos, b) && !Tiene_Bit(t->en_vuelo, b); }

static guint32 Entrada_De_Bloque(const Manifiesto *m, guint32 b)
{
    // Binary search for the last file that starts at or before `b`, then back over empty files,
    // which own no block. With files that start at 0, 2 and 2 and have 2, 0 and 3 blocks, block 2
    // passes the empty file and ends at the third, and block 1 ends at the first. `b` must be
    // below the offer's number of blocks.
    int lo = 0, hi = m->num_entradas - 1;
    while (lo < hi) {
        int medio = (lo + hi + 1) / 2;
        if (m->entradas[medio].primer_bloque <= b && m->entradas[medio].num_bloques > 0)
            lo = medio;
        else if (m->entradas[medio].primer_bloque > b)
            hi = medio - 1;
        else
            lo = medio;
    }
    while (lo > 0 && m->entradas[lo].num_bloques == 0)
        lo--;
    return (guint32)lo;
}

static int Es_Malo_De(const Toma *t, const Id_Autor *autor)
{
    for (const Id_Autor &m : t->malos)
        if (Mismo(&m, autor))
            return 1;
    return 0;
}

// 1 when the file `entrada` is open to be written; a closed one is asked to open, while few are.
static int Entrada_Abierta(Oferta *o, guint32 entrada)
{
    Toma *t = o->toma;
    if (t->entradas[entrada].estado == ENTRADA_ABIERTA)
        return 1;
    // The 0 that follows means "not now": the caller goes on to other blocks, and Obra_Hecha sets
    // off another pass once the file is open. With MAX_ARCHIVOS_ABIERTOS in use, the file waits
    // for one of them to be finished.
    if (t->entradas[entrada].estado == ENTRADA_CERRADA && Abiertas(t) < MAX_ARCHIVOS_ABIERTOS)
        Encargar(OBRA_ABRIR, o, entrada);
    return 0;
}

// One pull for the taking, if there is one to make: 1 when it started one.
static int Elegir_Tirada(Oferta *o)
{
    // Avanzar_Toma calls this until it returns 0 or MAX_TIRADAS_TOMA pulls are running. Other
    // takers are tried first, which takes load off the one who offered.
    Toma *t = o->toma;
    const Manifiesto *m = t->m;
    int yo = 0, cuantos = 1;
    Reparto(o, &yo, &cuantos);
    // From another taker that holds it.
    for (Mapa_Tomador &mt : t->mapas) {
        char ip[64];
        if (mt.bits == NULL || Es_Malo_De(t, &mt.autor) || !Direccion_De(&mt.autor, ip, sizeof ip))
            continue;
        // `mt.largo` bounds the walk, since a taker's map may be shorter than this offer calls
        // for.
        for (guint32 b = 0; b < m->num_bloques && b / 8 < mt.largo; b++) {
            if (!Libre(t, b) || !Tiene_Bit(mt.bits, b))
                continue;
            guint32 entrada = Entrada_De_Bloque(m, b);
            if (!Entrada_Abierta(o, entrada))
                continue;
            const Entrada_Manifiesto *e = &m->entradas[entrada];
            guint32 n = 1;
            // The run stays within one file, because a pull reads a single file, and stops at the
            // first block that is not free or that this holder lacks.
            while (n < BLOQUES_POR_TIRADA && b + n < e->primer_bloque + e->num_bloques && Libre(t, b + n) &&
                   (b + n) / 8 < mt.largo && Tiene_Bit(mt.bits, b + n))
                n++;
            Empezar_Tirada(o, entrada, b, n, &mt.autor, ip);
            return 1;
        }
    }
    // From the one who offered: this taker's share first, then anything, one pull at a time.
    char ip[64];
    if (!Direccion_De(&o->a.autor, ip, sizeof ip)) {
        // Just the text changes. The state is still OFERTA_EN_CURSO, so the tick keeps running,
        // shows the text and tries again.
        g_strlcpy(o->detalle, "Esperando a que vuelva quien lo ofrece", sizeof o->detalle);
        return 0;
    }
    int del_oferente = 0;
    for (const Tirada_Toma *tt : t->tiradas)
        del_oferente += Mismo(&tt->de, &o->a.autor);
    for (int pasada = 0; pasada < 2; pasada++) {
        // The second pass takes blocks from others' shares, so that a taker who left or is slow
        // leaves no hole. It waits until no pull from the one who offered is running. With a
        // single taker it is not needed, for the first pass has already looked at every block.
        if (pasada == 1 && (del_oferente > 0 || cuantos == 1))
            break;
        for (guint32 b = 0; b < m->num_bloques; b++) {
            if (!Libre(t, b) || (pasada == 0 && (int)((b / BLOQUES_REPARTO) % (guint32)cuantos) != yo))
                continue;
            guint32 entrada = Entrada_De_Bloque(m, b);
            if (!Entrada_Abierta(o, entrada))
                continue;
            const Entrada_Manifiesto *e = &m->entradas[entrada];
            guint32 limite = cuantos == 1 ? BLOQUES_POR_TIRADA : BLOQUES_REPARTO;
            guint32 n = 1;
            while (n < limite && b + n < e->primer_bloque + e->num_bloques && Libre(t, b + n) &&
                   (pasada == 1 || (int)(((b + n) / BLOQUES_REPARTO) % (guint32)cuantos) == yo))
                n++;
            Empezar_Tirada(o, entrada, b, n, &o->a.autor, ip);
            return 1;
        }
    }
    return 0;
}

// Files whose blocks are all held are checked whole and named; empty ones are made.
static void Cerrar_Entradas(Oferta *o)
{
    Toma *t = o->toma;
    const Manifiesto *m = t->m;
    for (int i = 0; i < m->num_entradas; i++) {
        Entrada_Toma &et = t->entradas[(std::size_t)i];
        const Entrada_Manifiesto *e = &m->entradas[i];
        // An empty file has no block that would make Elegir_Tirada open it, so it is opened here.
        // On a later pass it is ENTRADA_ABIERTA, the loop over its blocks has nothing to test, and
        // it goes on to be finished.
        if (et.estado == ENTRADA_CERRADA && e->num_bloques == 0) {
            if (Abiertas(t) < MAX_ARCHIVOS_ABIERTOS)
                Encargar(OBRA_ABRIR, o, (guint32)i);
            continue;
        }
        if (et.estado != ENTRADA_ABIERTA)
            continue;
        int todos = 1;
        for (guint32 b = e->primer_bloque; todos && b < e->primer_bloque + e->num_bloques; b++)
            todos = Tiene_Bit(t->tenidos, b);
        if (todos)
            Encargar(OBRA_TERMINAR, o, (guint32)i);
    }
}

static void Al_Llegar_Mapa(void *datos, Resultado_Tirada resultado, const char *, const guint8 *bits, gsize largo)
{
    auto *par = (std::pair<Oferta *, Id_Autor> *)datos;
    Oferta *o = par->first;
    // The reference keeps the offer, but its taking may have been cancelled or replaced since the
    // ask. So it is read again and the entry is found by author, not by a kept pointer, which
    // would go bad when `mapas` grows and moves.
    Toma *t = o->toma;
    if (t != NULL && t->viva && t->m != NULL)
        for (Mapa_Tomador &mt : t->mapas)
            if (Mismo(&mt.autor, &par->second)) {
                mt.pedido = NULL;
                // A map longer than the offer's blocks need is dropped and the earlier one kept. A
                // shorter one is accepted, because its readers check `largo`.
                if (resultado == TIRADA_HECHA && largo <= (t->m->num_bloques + 7) / 8) {
                    g_free(mt.bits);
                    mt.bits = (guint8 *)g_memdup2(bits, MAX(largo, 1));
                    mt.largo = largo;
                }
            }
    Oferta_Soltar(o);
    delete par;
    Programar();
}

static void Pedir_Mapas(Oferta *o)
{
    Toma *t = o->toma;
    gint64 ahora = g_get_monotonic_time();
    for (const Id_Autor &a : o->tomadores) {
        auto it = std::find_if(t->mapas.begin(), t->mapas.end(), [&](const Mapa_Tomador &m) { return Mismo(&m.autor, &a); });
        if (it == t->mapas.end()) {
            t->mapas.push_back({a, NULL, 0, NULL, 0});
            // push_back may move the whole vector, so the iterator is taken anew.
            it = t->mapas.end() - 1;
        }
        char ip[64];
        if (it->pedido != NULL || ahora - it->pedido_en < MS_MAPAS * 1000 || !Direccion_De(&a, ip, sizeof ip))
            continue;
        // Noted before the request is made and kept even if it cannot start, so a taker is asked
        // at most once every MS_MAPAS ms.
        it->pedido_en = ahora;
        g_mutex_lock(&cerrojo);
        o->refs++;
        g_mutex_unlock(&cerrojo);
        auto *par = new std::pair<Oferta *, Id_Autor>(o, a);
        it->pedido = Tirar_Mapa(ip, o->a.id, Al_Llegar_Mapa, par);
        if (it->pedido == NULL) {
            delete par;
            Oferta_Soltar(o);
        }
    }
}

// ---- The manifest ----

static int Llego_Manifiesto(void *datos, guint32, guint64 desde, const guint8 *bytes, gsize n)
{
    // Runs for each piece of the manifest. Pieces must follow one another with no gap or repeat
    // and stay within the announced length, so a peer cannot make the array grow past it; -1
    // refuses the piece.
    Tirada_Toma *tt = (Tirada_Toma *)datos;
    GByteArray *b = tt->t->llegando;
    if (desde != b->len || b->len + n > tt->o->a.largo_manifiesto)
        return -1;
    g_byte_array_append(b, bytes, (guint)n);
    return 0;
}

static void Preparar_Toma(Oferta *o, Manifiesto *m, guint8 *bytes, gsize largo)
{
    // Takes over `m` and `bytes`, which Toma_Soltar frees. It is all set in one locked stretch,
    // because a serving thread that sees `m` goes straight on to `mbytes`, `tenidos` and
    // `entradas`.
    Toma *t = o->toma;
    g_mutex_lock(&cerrojo);
    t->m = m;
    t->mbytes = bytes;
    t->mlargo = largo;
    // 16 blocks get 3 bytes and so do 17: enough for the (n + 7) / 8 that Servir_Mapa copies, and
    // at least one byte even when there are no blocks.
    t->tenidos = (guint8 *)g_malloc0(m->num_bloques / 8 + 1);
    t->en_vuelo = (guint8 *)g_malloc0(m->num_bloques / 8 + 1);
    t->entradas.assign((std::size_t)m->num_entradas, Entrada_Toma{});
    for (int i = 0; i < m->num_entradas; i++) {
        // For "fotos/a.jpg" the folder is "fotos" under the sender's; for "a.jpg"
        // g_path_get_dirname gives ".", and the sender's folder itself is used.
        char *dir = g_path_get_dirname(m->entradas[i].ruta);
        t->entradas[(std::size_t)i].carpeta = strcmp(dir, ".") == 0
                                                  ? g_build_filename(t->base, t->remitente, NULL)
                                                  : g_build_filename(t->base, t->remitente, dir, NULL);
        g_free(dir);
    }
    g_mutex_unlock(&cerrojo);
}

static void Acabo_Manifiesto(void *datos, Resultado_Tirada resultado, const char *motivo)
{
    // The manifest is accepted when the length and the hash match the announcement, it decodes,
    // and its total and number of files are the announced ones. A mismatch from the one who
    // offered ends the taking; from another taker it leads to a wait and a new try.
    Tirada_Toma *tt = (Tirada_Toma *)datos;
    Oferta *o = tt->o;
    Toma *t = tt->t;
    if (t->viva) {
        t->tirada_manifiesto = NULL;
        GByteArray *b = t->llegando;
        // Taken off the taking, so that the paths below either free it or give its bytes to
        // Preparar_Toma. In a taking that is no longer alive it stays where it is, and Toma_Soltar
        // frees it.
        t->llegando = NULL;
        guint8 hash[LONG_HASH_ARCHIVO];
        char por_que[TAM_MOTIVO_MANIFIESTO] = "";
        Manifiesto *m = NULL;
        if (resultado == TIRADA_HECHA && b->len == o->a.largo_manifiesto) {
            // Compared before decoding, so that only the bytes the announcement stands for reach
            // the decoder.
            Hash_Manifiesto(b->data, b->len, hash);
            if (memcmp(hash, o->a.hash, LONG_HASH_ARCHIVO) != 0)
                g_strlcpy(por_que, "el manifiesto no cuadra con la oferta", sizeof por_que);
            else if ((m = Decodificar_Manifiesto(b->data, b->len, por_que, sizeof por_que)) != NULL &&
                     (m->total != o->a.total || (guint32)m->num_entradas != o->a.archivos)) {
                Liberar_Manifiesto(m);
                m = NULL;
                g_strlcpy(por_que, "el manifiesto no cuadra con la oferta", sizeof por_que);
            }
        }
        if (m != NULL) {
            gsize largo = b->len;
            // With FALSE, g_byte_array_free gives up the bytes instead of freeing them. `b` is
            // then cleared to skip the free at the end.
            Preparar_Toma(o, m, g_byte_array_free(b, FALSE), largo);
            b = NULL;
            Guardar_Toma(o);
        } else if (por_que[0] != '\0' && Mismo(&tt->de, &o->a.autor)) {
            Toma_Fallida(o, por_que);
        } else {
            if (resultado == TIRADA_SIN_OFERTA || resultado == TIRADA_CAMBIADO || resultado == TIRADA_NO_PARA_TI) {
                if (Mismo(&tt->de, &o->a.autor))
                    Toma_Fallida(o, Resultado_Tirada_Texto(resultado));
            }
            t->fallos++;
            t->reintento = g_get_monotonic_time() + MIN(t->fallos, 10) * 500 * (gint64)1000;
            printf("Manifiesto de \"%s\" con %s: %s (%s)\n", o->a.nombre, tt->ip, Resultado_Tirada_Texto(resultado),
                   por_que[0] != '\0' ? por_que : motivo != NULL ? motivo : "");
            fflush(stdout);
        }
        if (b != NULL)
            g_byte_array_free(b, TRUE);
    }
    Toma_Soltar(t);
    Oferta_Soltar(o);
    delete tt;
    Programar();
}

static void Pedir_Manifiesto(Oferta *o)
{
    Toma *t = o->toma;
    char ip[64];
    Id_Autor de = o->a.autor;
    // The one who offered is asked first, else the first taker with an address. Another taker will
    // do because its bytes are checked against the announced hash. With nobody in reach, a later
    // tick looks again.
    if (!Direccion_De(&de, ip, sizeof ip)) {
        int hallado = 0;
        for (const Id_Autor &a : o->tomadores)
            if (!hallado && Direccion_De(&a, ip, sizeof ip)) {
                de = a;
                hallado = 1;
            }
        if (!hallado) {
            g_strlcpy(o->detalle, "Esperando a que vuelva quien lo ofrece", sizeof o->detalle);
            return;
        }
    }
    Tirada_Toma *tt = new Tirada_Toma();
    tt->o = o;
    tt->t = t;
    tt->de = de;
    g_strlcpy(tt->ip, ip, sizeof tt->ip);
    // No more than 1 MiB is reserved ahead, though up to 64 MiB may be announced; the array grows
    // as bytes really come.
    t->llegando = g_byte_array_sized_new(MIN(o->a.largo_manifiesto, 1u << 20));
    g_mutex_lock(&cerrojo);
    o->refs++;
    g_mutex_unlock(&cerrojo);
    t->refs++;
    t->tirada_manifiesto = Tirar_Rangos(ip, o->a.id, ARCHIVO_MANIFIESTO, 0, o->a.largo_manifiesto, Llego_Manifiesto,
                                        Acabo_Manifiesto, tt);
    if (t->tirada_manifiesto == NULL) {
        g_byte_array_free(t->llegando, TRUE);
        t->llegando = NULL;
        t->refs--;
        g_mutex_lock(&cerrojo);
        o->refs--;
        g_mutex_unlock(&cerrojo);
        delete tt;
    }
}

static void Avanzar_Toma(Oferta *o)
{
    // One step of a taking; nothing happens while it is paused, ended or in the wait after a
    // failure. The manifest comes first because blocks have no numbers without it, then the maps
    // of other takers, the files to finish and the new pulls.
    Toma *t = o->toma;
    if (o->estado != OFERTA_EN_CURSO || t == NULL || !t->viva || g_get_monotonic_time() < t->reintento)
        return;
    if (t->m == NULL) {
        if (t->tirada_manifiesto == NULL)
            Pedir_Manifiesto(o);
        return;
    }
    // While resumed files are being read back, blocks already on disk still look missing, and a
    // pull started now would fetch them again.
    if (t->verificando > 0)
        return;
    if (!Es_Privada(o))
        Pedir_Mapas(o);
    // Counted before the two steps that compare `abiertas` with MAX_ARCHIVOS_ABIERTOS; Encargar
    // raises it as they go.
    Contar_Abiertas(t);
    Cerrar_Entradas(o);
    if (o->estado != OFERTA_EN_CURSO)
        return;
    while ((int)t->tiradas.size() < MAX_TIRADAS_TOMA && Elegir_Tirada(o)) {
    }
}

static void Descartar_Toma(Oferta *o)
{
    // Gives up a taking for good: pulls are cancelled, open files discarded and finished ones left
    // where they are. A file being finished has no `destino` here and is left to its job.
    // Callbacks that come later find `viva` at 0 and do little more than drop their references.
    Toma *t = o->toma;
    if (t == NULL)
        return;
    for (Tirada_Toma *tt : std::vector<Tirada_Toma *>(t->tiradas))
        Cancelar_Tirada(tt->tirada);
    if (t->tirada_manifiesto != NULL)
        Cancelar_Tirada(t->tirada_manifiesto);
    for (Mapa_Tomador &mt : t->mapas)
        if (mt.pedido != NULL)
            Cancelar_Tirada(mt.pedido);
    g_mutex_lock(&cerrojo);
    for (Entrada_Toma &e : t->entradas) {
        if (e.destino != NULL)
            Destino_Descartar(e.destino);
        e.destino = NULL;
        if (e.estado != ENTRADA_TERMINADA)
            e.estado = ENTRADA_CERRADA;
    }
    t->viva = 0;
    g_mutex_unlock(&cerrojo);
}

// ---- The tick ----

static void Actualizar_Tasas()
{
    gint64 ahora = g_get_monotonic_time();
    for (Oferta *o : ofertas) {
        if (o->borrada)
            continue;
        Toma *t = o->toma;
        if (o->estado == OFERTA_EN_CURSO && t != NULL) {
            g_mutex_lock(&cerrojo);
            guint64 hechos = t->hechos;
            g_mutex_unlock(&cerrojo);
            // Measured over a second or more, not on each tick: 3000000 more bytes in 1.5 s give
            // 2000000 a second. The first time there is nothing to compare with, so the starting
            // point is noted and the rate stays 0.
            if (ahora - t->momento_tasa >= 1000000) {
                if (t->momento_tasa != 0)
                    t->tasa = (double)(hechos - t->hechos_antes) * 1e6 / (double)(ahora - t->momento_tasa);
                t->hechos_antes = hechos;
                t->momento_tasa = ahora;
            }
            Mostrar(o);
        } else if (o->estado == OFERTA_PROPIA && o->mostrada) {
            Mostrar(o);
        }
    }
}

static void Entregar_Privadas()
{
    // Sends each private offer of one's own to its member, once for each link, which `entregada_a`
    // remembers. It needs both the member's address and a link that has told whose it is, so it is
    // tried again on later passes.
    for (Oferta *o : ofertas) {
        if (o->borrada || !o->propia || !Es_Privada(o) || o->entregada_a != 0 || o->largo_carga == 0)
            continue;
        char ip[64];
        if (!Direccion_De(&o->a.destinatario, ip, sizeof ip))
            continue;
        for (int sock : enlaces) {
            Id_Autor a;
            if (Miembros_Autor_De(sock, &a) && Mismo(&a, &o->a.destinatario)) {
                g_mutex_lock(&cerrojo);
                // Renewed at each delivery, because Servir_Rango compares the caller's address
                // with it and the member may have come back under another.
                g_strlcpy(o->ip_destinatario, ip, sizeof o->ip_destinatario);
                g_mutex_unlock(&cerrojo);
                Enviar_Oferta(o, sock);
                o->entregada_a = sock;
                break;
            }
        }
    }
}

static int Trabajo_Pendiente()
{
    // A private offer waits for its member's link to say who it is: looked for a while after a link
    // comes, not all along.
    int buscar = g_get_monotonic_time() - ultima_alta < MS_BUSCAR_DESTINATARIO * (gint64)1000;
    for (Oferta *o : ofertas)
        if (!o->borrada && (o->estado == OFERTA_EN_CURSO || o->estado == OFERTA_PREPARANDO ||
                            (buscar && o->propia && Es_Privada(o) && o->entregada_a == 0)))
            return 1;
    // Serving others keeps the tick going as well, so that the bytes served go on changing in the
    // rows.
    return Transferencia_Atendidas() > 0;
}

static gboolean Tic(gpointer)
{
    Entregar_Privadas();
    // A copy, since a step may change `ofertas`. Its pointers stay good: an offer taken away
    // meanwhile has `borrada` set and is freed from a later idle call, not during this one.
    std::vector<Oferta *> copia = ofertas;
    for (Oferta *o : copia)
        if (!o->borrada)
            Avanzar_Toma(o);
    Actualizar_Tasas();
    if (Trabajo_Pendiente())
        return G_SOURCE_CONTINUE;
    // Cleared as the source ends, so that Programar knows it has to start a new tick.
    tic = 0;
    return G_SOURCE_REMOVE;
}

static guint pronto;

static gboolean Pronto(gpointer)
{
    // Cleared before the work, so that a Programar called during it queues another pass.
    pronto = 0;
    Entregar_Privadas();
    std::vector<Oferta *> copia = ofertas;
    for (Oferta *o : copia)
        if (!o->borrada)
            Avanzar_Toma(o);
    return G_SOURCE_REMOVE;
}

// Work is looked at once soon and then every 200 ms while there is any.
static void Programar()
{
    // Nothing is set off before Iniciar_Archivos or after Terminar_Archivos. Otherwise each source
    // is added only if it is not there yet, so this can be called after any change.
    if (!iniciado)
        return;
    if (pronto == 0)
        pronto = g_idle_add(Pronto, NULL);
    if (tic == 0)
        tic = g_timeout_add(200, Tic, NULL);
}

// ---- One's own offers ----

static GBytes *Codificar_Origen(const Origen_Manifiesto *origen)
{
    // A count (u32), then for each file the length of its path (u32), the path and five u64: size,
    // seconds and nanoseconds of its time, device and inode. A path of 6 bytes makes 4 + 6 + 40 =
    // 50 bytes. Decodificar_Origen reads them in this order.
    GByteArray *b = g_byte_array_new();
    guint8 n[8];
    Poner_U32(n, (guint32)origen->num_entradas);
    g_byte_array_append(b, n, 4);
    for (int i = 0; i < origen->num_entradas; i++) {
        const Origen_Entrada *e = &origen->entradas[i];
        guint32 largo = (guint32)strlen(e->ruta_local);
        Poner_U32(n, largo);
        g_byte_array_append(b, n, 4);
        g_byte_array_append(b, (const guint8 *)e->ruta_local, largo);
        for (guint64 v : {e->tamanho, (guint64)e->mtime_s, (guint64)e->mtime_ns, e->dispositivo, e->inodo}) {
            Poner_U64(n, v);
            g_byte_array_append(b, n, 8);
        }
    }
    return g_byte_array_free_to_bytes(b);
}

static Origen_Manifiesto *Decodificar_Origen(GBytes *bytes, int entradas)
{
    gsize largo;
    const guint8 *p = (const guint8 *)g_bytes_get_data(bytes, &largo);
    const guint8 *fin = p + largo;
    // The count must be the manifest's, because a file has the same index in both.
    if (largo < 4 || (int)Sacar_U32(p) != entradas)
        return NULL;
    p += 4;
    Origen_Manifiesto *o = g_new0(Origen_Manifiesto, 1);
    o->entradas = g_new0(Origen_Entrada, MAX(entradas, 1));
    for (int i = 0; i < entradas; i++) {
        guint32 n = fin - p >= 4 ? Sacar_U32(p) : UINT32_MAX;
        // The rest must hold the length, the path and the 40 bytes of numbers before any of them
        // is read. UINT32_MAX stands for a rest too short even for the length.
        if (n == UINT32_MAX || (gsize)(fin - p) < 4 + (gsize)n + 40) {
            Liberar_Origen(o);
            return NULL;
        }
        Origen_Entrada *e = &o->entradas[i];
        e->ruta_local = g_strndup((const char *)p + 4, n);
        p += 4 + n;
        e->tamanho = Sacar_U64(p);
        e->mtime_s = (gint64)Sacar_U64(p + 8);
        e->mtime_ns = (glong)Sacar_U64(p + 16);
        e->dispositivo = Sacar_U64(p + 24);
        e->inodo = Sacar_U64(p + 32);
        p += 40;
        // Raised file by file, so that after a bad entry Liberar_Origen is told just of those
        // already filled in.
        o->num_entradas = i + 1;
    }
    return o;
}

static void Progreso_Propia(guint64 hechos, guint64 total, gpointer datos)
{
    Oferta *o = (Oferta *)datos;
    o->preparados = hechos;
    // The announced total doubles as the size in the row while the files are being read;
    // Propia_Preparada sets the final one.
    o->a.total = total;
    Mostrar(o);
}

static void Propia_Preparada(Manifiesto *m, Origen_Manifiesto *origen, const char *motivo, gpointer datos)
{
    Oferta *o = (Oferta *)datos;
    // The preparation is over, so the pointer goes first: Archivos_Cancelar and Soltar_Todo would
    // otherwise cancel something that has ended.
    o->preparacion = NULL;
    const Id_Autor *propio = Propio();
    if (m == NULL || propio == NULL) {
        Avisar("No se pudo ofrecer: %s", m == NULL ? motivo : "la sala a\u00fan no est\u00e1 lista");
        if (m != NULL) {
            Liberar_Manifiesto(m);
            Liberar_Origen(origen);
        }
        Quitar_Oferta(o);
        return;
    }
    gsize largo = 0;
    guint8 *bytes = Codificar_Manifiesto(m, &largo);
    // The same limit that Leer_Anuncio applies: a longer manifest would have its announcement
    // refused by the copies that receive it.
    if (largo > MAX_LARGO_MANIFIESTO) {
        Avisar("No se pudo ofrecer: demasiados archivos o nombres demasiado largos");
        g_free(bytes);
        Liberar_Manifiesto(m);
        Liberar_Origen(origen);
        Quitar_Oferta(o);
        return;
    }
    // From here Servir_Rango can serve the offer, as it tests `mbytes` under this lock. `m`,
    // `origen` and `bytes` now belong to the offer.
    g_mutex_lock(&cerrojo);
    o->m = m;
    o->origen = origen;
    o->mbytes = bytes;
    o->mlargo = largo;
    g_mutex_unlock(&cerrojo);
    Anuncio *a = &o->a;
    a->autor = *propio;
    a->momento = g_get_real_time();
    a->total = m->total;
    a->archivos = (guint32)m->num_entradas;
    a->largo_manifiesto = (guint32)largo;
    Hash_Manifiesto(bytes, largo, a->hash);
    g_strlcpy(a->nombre, m->nombre, sizeof a->nombre);
    // Written once the fields are final, the hash among them. A `largo_carga` above 0 is also what
    // lets Decir_Ofertas and Entregar_Privadas send the offer.
    o->largo_carga = Escribir_Anuncio(a, o->carga);
    o->recibida = a->momento;
    o->estado = OFERTA_PROPIA;
    if (origen->num_entradas > 0) {
        char *dir = g_path_get_dirname(origen->entradas[0].ruta_local);
        g_strlcpy(o->carpeta_local, dir, sizeof o->carpeta_local);
        g_free(dir);
    }
    GBytes *mb = g_bytes_new(bytes, largo), *ob = Codificar_Origen(origen);
    // The manifest and the local paths go in one record and the announcement in another, through
    // Guardar_Vista. Desde_Historial needs both to serve the offer after a restart.
    Archivos_Guardar_Propia(Get_Config()->llave, a->id, mb, ob);
    g_bytes_unref(mb);
    g_bytes_unref(ob);
    Guardar_Vista(o);
    // A private offer is not sent here: Programar sets off Entregar_Privadas, which looks for its
    // member's link.
    if (!Es_Privada(o))
        A_Todos([](int s, const void *d) { Enviar_Oferta((const Oferta *)d, s); }, o, -1);
    Mostrar_Linea(o);
    Mostrar(o);
    Programar();
}

void Archivos_Ofrecer(const char *const *rutas, int n, const char *ip_destinatario)
{
    if (n <= 0 || Propio() == NULL || !Hacer_Sitio())
        return;
    Oferta *o = Nueva_Oferta();
    if (gnutls_rnd(GNUTLS_RND_NONCE, o->a.id, LONG_ID_OFERTA) != 0)
        g_error("sin fuente de azar para la oferta");
    o->propia = 1;
    char nick[TAM_NOMBRE_USUARIO];
    Get_Nombre(nick);
    g_strlcpy(o->a.nick, nick, sizeof o->a.nick);
    // A name for the row while the files are being read; Propia_Preparada replaces it with the
    // manifest's.
    char *base = g_path_get_basename(rutas[0]);
    g_strlcpy(o->a.nombre, base, sizeof o->a.nombre);
    g_free(base);
    if (ip_destinatario != NULL) {
        int hallado = 0;
        for (int sock : enlaces) {
            char ip[64];
            Id_Autor a;
            // The address alone is not enough: it must be that of a member with a framed link now,
            // whose id then goes into the announcement as the addressee.
            if (Miembros_Autor_De(sock, &a) && Direccion_De(&a, ip, sizeof ip) && strcmp(ip, ip_destinatario) == 0) {
                o->a.destinatario = a;
                g_strlcpy(o->ip_destinatario, ip, sizeof o->ip_destinatario);
                hallado = 1;
                break;
            }
        }
        if (!hallado) {
            Avisar("No se pudo ofrecer: %s no es un miembro enmarcado de la sala", ip_destinatario);
            // Nothing else points to the offer yet, so it is deleted directly and not through
            // Oferta_Soltar.
            delete o;
            return;
        }
    }
    o->estado = OFERTA_PREPARANDO;
    ofertas.push_back(o);
    Mostrar(o);
    o->preparacion = Preparar_Manifiesto(rutas, n, Progreso_Propia, Propia_Preparada, o);
    Programar();
}

// ---- The user's choices on others' offers ----

static int Espacio_Libre(const char *carpeta, guint64 *libre)
{
    struct statvfs s;
    char *ruta = g_strdup(carpeta);
    // The folder may not exist yet: the nearest one up that does.
    while (statvfs(ruta, &s) != 0) {
        char *arriba = g_path_get_dirname(ruta);
        // If /datos/nuevas does not exist, /datos is measured. The climb ends when
        // g_path_get_dirname gives back what it was given, "/" or ".", and then the free space is
        // not known.
        if (strcmp(arriba, ruta) == 0) {
            g_free(arriba);
            g_free(ruta);
            return 0;
        }
        g_free(ruta);
        ruta = arriba;
    }
    g_free(ruta);
    *libre = (guint64)s.f_bavail * s.f_frsize;
    return 1;
}

static Toma *Nueva_Toma(const Oferta *o, const char *base)
{
    // Starts with one reference, the offer's, and alive. `base` is copied, so the caller still
    // owns its string.
    Toma *t = new Toma();
    t->refs = 1;
    t->viva = 1;
    g_strlcpy(t->base, base, sizeof t->base);
    Carpeta_Remitente(o->a.nick, t->remitente, sizeof t->remitente);
    return t;
}

static void Poner_Toma(Oferta *o, Toma *t)
{
    // The serving threads use `o->toma` only with `cerrojo` held, so once the pointer is swapped
    // none of them can be using the old one. It is let go after the unlock, as that may close
    // files.
    g_mutex_lock(&cerrojo);
    Toma *vieja = o->toma;
    o->toma = t;
    g_mutex_unlock(&cerrojo);
    Toma_Soltar(vieja);
}

// The free space of the download folder, found off the main loop (a folder on a network that hangs
// must not hold the window): a taking that cannot fit says so and goes no further.
static void Espacio_Medido(Obra *w)
{
    Oferta *o = w->o;
    // The offer may have been taken away while the disk was measured; then just the job is cleaned
    // up.
    int seguir = o->midiendo && !o->borrada;
    o->midiendo = 0;
    if (seguir) {
        // Only a known lack of space stops the taking: if the measure failed, it goes ahead. Free
        // space equal to the total is enough.
        if (w->ok && w->libre < o->a.total) {
            char falta[TAM_TEXTO_TAMANHO];
            Texto_Tamanho(o->a.total, falta, sizeof falta);
            char *detalle = g_strdup_printf("No hay espacio libre para %s", falta);
            Avisar("No se pudo recibir \u00ab%s\u00bb: %s", o->a.nombre, detalle);
            Poner_Estado(o, OFERTA_FALLIDA, detalle);
            g_free(detalle);
        } else {
            // Replaces whatever an earlier taking left, if it failed or finished. The state is set
            // before Guardar_Toma, which stores it.
            Poner_Toma(o, Nueva_Toma(o, w->base));
            Poner_Estado(o, OFERTA_EN_CURSO, "");
            Guardar_Toma(o);
            if (!Es_Privada(o))
                A_Todos([](int s, const void *d) { Enviar_Toma((const guint8 *)d, Propio(), s); }, o->a.id, -1);
            Programar();
        }
    }
    g_free(w->base);
    Oferta_Soltar(o);
    delete w;
}

void Archivos_Guardar(const guint8 *id, const char *carpeta)
{
    Oferta *o = Buscar_Oferta(id);
    // An offer that was refused, failed or finished can be taken again; one under way or paused
    // cannot. `midiendo` keeps a second press from queueing another measure.
    if (o == NULL || o->propia || o->estado == OFERTA_EN_CURSO || o->estado == OFERTA_PAUSADA || o->midiendo)
        return;
    // Checked again for each file as it starts; this spares a start that cannot end.
    Obra *w = new Obra();
    w->tipo = OBRA_ESPACIO;
    w->o = o;
    w->base = carpeta != NULL ? g_strdup(carpeta) : Carpeta_Descargas(Get_Config()->descargas);
    g_mutex_lock(&cerrojo);
    o->refs++;
    g_mutex_unlock(&cerrojo);
    o->midiendo = 1;
    g_thread_pool_push(obras, w, NULL);
}

void Archivos_Rechazar(const guint8 *id)
{
    Oferta *o = Buscar_Oferta(id);
    if (o == NULL || o->propia || o->estado != OFERTA_OFRECIDA)
        return;
    // Kept in memory alone: the history is not told, and Desde_Historial brings the offer back as
    // OFERTA_OFRECIDA.
    Poner_Estado(o, OFERTA_RECHAZADA, "");
}

void Archivos_Pausar(const guint8 *id)
{
    Oferta *o = Buscar_Oferta(id);
    if (o == NULL || o->estado != OFERTA_EN_CURSO || o->toma == NULL)
        return;
    Toma *t = o->toma;
    // Verified blocks and open files are kept. The cancelled pulls free their remaining blocks in
    // Acabo_Bloques, which does not count a cancel as a failure, and the new state keeps
    // Avanzar_Toma from starting others.
    for (Tirada_Toma *tt : std::vector<Tirada_Toma *>(t->tiradas))
        Cancelar_Tirada(tt->tirada);
    if (t->tirada_manifiesto != NULL)
        Cancelar_Tirada(t->tirada_manifiesto);
    Poner_Estado(o, OFERTA_PAUSADA, "");
    Guardar_Toma(o);
}

void Archivos_Reanudar(const guint8 *id)
{
    Oferta *o = Buscar_Oferta(id);
    if (o == NULL || o->estado != OFERTA_PAUSADA || o->toma == NULL)
        return;
    // Earlier failures are forgotten so that work starts at once. A manifest pull cancelled by the
    // pause leaves such a wait behind, as Acabo_Manifiesto counts it among the failures.
    o->toma->reintento = 0;
    o->toma->fallos = 0;
    Poner_Estado(o, OFERTA_EN_CURSO, "");
    Guardar_Toma(o);
    Programar();
}

void Archivos_Cancelar(const guint8 *id)
{
    Oferta *o = Buscar_Oferta(id);
    if (o == NULL)
        return;
    // One's own offer is withdrawn whole: preparation, history and row. Buscar_Oferta no longer
    // finds it, so later reads are answered with ESTADO_SIN_OFERTA.
    if (o->propia) {
        if (o->preparacion != NULL)
            Cancelar_Preparacion(o->preparacion);
        o->preparacion = NULL;
        Archivos_Borrar(Get_Config()->llave, o->a.id, ARCHIVOS_TODO);
        Quitar_Oferta(o);
        return;
    }
    if (o->toma == NULL)
        return;
    // Works on `o->toma`, so it has to come before Poner_Toma sets that to NULL. The offer itself
    // stays and can be taken again.
    Descartar_Toma(o);
    Archivos_Borrar(Get_Config()->llave, o->a.id, ARCHIVOS_TOMA);
    Poner_Toma(o, NULL);
    Poner_Estado(o, OFERTA_OFRECIDA, "");
}

int Archivos_En_Curso()
{
    // A paused taking does not count, while serving others does.
    for (Oferta *o : ofertas)
        if (!o->borrada && (o->estado == OFERTA_EN_CURSO || o->estado == OFERTA_PREPARANDO))
            return 1;
    return Transferencia_Atendidas() > 0;
}

int Archivos_Ofertas() { return (int)ofertas.size(); }

int Archivos_Vista(const guint8 *id, Vista_Oferta *v)
{
    Oferta *o = Buscar_Oferta(id);
    if (o == NULL)
        return 0;
    g_mutex_lock(&cerrojo);
    Vista_De(o, v);
    g_mutex_unlock(&cerrojo);
    return 1;
}

// ---- What the history kept ----

static void Reanudar_Toma(Oferta *o, const Toma_Historial *h)
{
    gsize largo;
    const guint8 *p = h->datos != NULL ? (const guint8 *)g_bytes_get_data(h->datos, &largo) : NULL;
    // Data too short for the count or the bitmap leaves the offer as one not taken.
    if (p == NULL || largo < 4)
        return;
    guint32 entradas = Sacar_U32(p);
    gsize bits = (entradas + 7) / 8;
    if (largo < 4 + bits)
        return;
    char motivo[TAM_MOTIVO_MANIFIESTO];
    const guint8 *mb = p + 4 + bits;
    gsize mlargo = largo - 4 - bits;
    Manifiesto *m = mlargo > 0 ? Decodificar_Manifiesto(mb, mlargo, motivo, sizeof motivo) : NULL;
    // The taking is set up even if its manifest cannot be read, so that Avanzar_Toma pulls the
    // manifest again for the same folder.
    Poner_Toma(o, Nueva_Toma(o, h->destino));
    o->estado = (Estado_Oferta)CLAMP(h->estado, OFERTA_OFRECIDA, OFERTA_PROPIA);
    // States that make no sense for a taking are turned into one under way.
    if (o->estado == OFERTA_PROPIA || o->estado == OFERTA_OFRECIDA || o->estado == OFERTA_RECHAZADA)
        o->estado = OFERTA_EN_CURSO;
    if (m == NULL || (guint32)m->num_entradas != entradas) {
        if (m != NULL)
            Liberar_Manifiesto(m);
        return;  // asked again
    }
    Preparar_Toma(o, m, (guint8 *)g_memdup2(mb, mlargo), mlargo);
    Toma *t = o->toma;
    // Finished files count as held without being read again. Their bits are filled in so that
    // Elegir_Tirada pulls none of their blocks.
    for (guint32 i = 0; i < entradas; i++)
        if ((p[4 + i / 8] >> (i % 8)) & 1) {
            t->entradas[i].estado = ENTRADA_TERMINADA;
            const Entrada_Manifiesto *e = &m->entradas[i];
            for (guint32 b = e->primer_bloque; b < e->primer_bloque + e->num_bloques; b++)
                Poner_Bit(t->tenidos, b);
            t->hechos += e->tamanho;
        }
    if (o->estado == OFERTA_TERMINADA)
        return;
    // What a killed run had written is checked again block by block before it counts: the files it
    // had begun, by the blocks the history holds of them (the others start anew when their turn comes).
    gsize largo_marcas = 0;
    const guint8 *marcas = h->bloques != NULL ? (const guint8 *)g_bytes_get_data(h->bloques, &largo_marcas) : NULL;
    for (guint32 i = 0; i < entradas; i++) {
        const Entrada_Manifiesto *e = &m->entradas[i];
        int empezada = 0;
        for (guint32 b = e->primer_bloque; !empezada && b < e->primer_bloque + e->num_bloques && b / 8 < largo_marcas; b++)
            empezada = Tiene_Bit(marcas, b);
        if (t->entradas[i].estado == ENTRADA_CERRADA && empezada)
            Encargar(OBRA_VERIFICAR, o, i);
    }
}

static void Desde_Historial(const Archivos_Historial *h, gpointer)
{
    // The three parts go in this order because own offers and takings are matched by id with the
    // offers that the announcements create; one without its announcement is passed over.
    gint64 ahora = g_get_real_time();
    for (guint i = 0; h->vistas != NULL && i < h->vistas->len; i++) {
        auto *v = (const Oferta_Vista_Historial *)h->vistas->pdata[i];
        gsize largo;
        const guint8 *p = (const guint8 *)g_bytes_get_data(v->anuncio, &largo);
        Anuncio a;
        char motivo[TAM_MOTIVO_MANIFIESTO];
        // The length is compared with MAX_ANUNCIO because `carga` has exactly that much room.
        if (largo > MAX_ANUNCIO || !Leer_Anuncio(p, largo, &a, motivo, sizeof motivo) || Buscar_Oferta(a.id) != NULL ||
            !Hacer_Sitio())
            continue;
        Oferta *o = Nueva_Oferta();
        o->a = a;
        memcpy(o->carga, p, largo);
        o->largo_carga = largo;
        o->recibida = v->recibida;
        o->estado = OFERTA_OFRECIDA;
        ofertas.push_back(o);
    }
    for (guint i = 0; h->propias != NULL && i < h->propias->len; i++) {
        auto *pr = (const Oferta_Propia_Historial *)h->propias->pdata[i];
        Oferta *o = Buscar_Oferta(pr->oferta);
        gsize largo;
        const guint8 *mb = (const guint8 *)g_bytes_get_data(pr->manifiesto, &largo);
        char motivo[TAM_MOTIVO_MANIFIESTO];
        Manifiesto *m = o != NULL ? Decodificar_Manifiesto(mb, largo, motivo, sizeof motivo) : NULL;
        Origen_Manifiesto *origen = m != NULL ? Decodificar_Origen(pr->origen, m->num_entradas) : NULL;
        // NULL when there is no such announcement, or when the manifest or the paths cannot be
        // read. An offer already listed then stays, but not as one's own.
        if (origen == NULL) {
            if (m != NULL)
                Liberar_Manifiesto(m);
            continue;
        }
        g_mutex_lock(&cerrojo);
        o->propia = 1;
        o->m = m;
        o->origen = origen;
        o->mbytes = (guint8 *)g_memdup2(mb, largo);
        o->mlargo = largo;
        g_mutex_unlock(&cerrojo);
        o->estado = OFERTA_PROPIA;
        char *dir = g_path_get_dirname(origen->entradas[0].ruta_local);
        g_strlcpy(o->carpeta_local, dir, sizeof o->carpeta_local);
        g_free(dir);
    }
    for (guint i = 0; h->tomas != NULL && i < h->tomas->len; i++) {
        auto *tm = (const Toma_Historial *)h->tomas->pdata[i];
        Oferta *o = Buscar_Oferta(tm->oferta);
        if (o != NULL && !o->propia)
            Reanudar_Toma(o, tm);
    }
    for (Oferta *o : ofertas)
        if (!o->borrada && (o->propia || ahora - o->recibida < VIGENCIA_OFERTA || o->toma != NULL))
            Mostrar(o);
    // Links that came up before the history was read have heard nothing of these offers. One sent
    // twice does no harm, since the receiver leaves a known id aside.
    for (int sock : enlaces)
        Decir_Ofertas(sock);
    Programar();
}

// ---- Start and end ----

void Iniciar_Archivos(const Ganchos_Archivos *g)
{
    // The hooks are replaced on each call; the rest is set up once, until Terminar_Archivos.
    ganchos = g != NULL ? *g : Ganchos_Archivos{};
    if (iniciado)
        return;
    iniciado = 1;
    // The pool must exist before Archivos_Leer, because resumed takings queue their checks in it.
    obras = g_thread_pool_new(Hacer_Obra, NULL, 2, FALSE, NULL);
    Enmarcado_Otra_Trama(TRAMA_OFERTA, Leer_Oferta_Trama);
    Enmarcado_Otra_Trama(TRAMA_TOMA, Leer_Toma_Trama);
    Set_Al_Cambiar_Enlace(Al_Cambiar_Enlace);
    Set_Servidor_Archivos(Servir_Rango, Servir_Mapa);
    Archivos_Leer(Get_Config()->llave, Desde_Historial, NULL);
}

static void Soltar_Todo()
{
    // Lets go of the offers but not of what is on disk or in the history. Unlike Descartar_Toma it
    // discards no file: those open are closed with the taking's last reference, so that the taking
    // can be resumed.
    for (Oferta *o : std::vector<Oferta *>(ofertas)) {
        if (o->preparacion != NULL)
            Cancelar_Preparacion(o->preparacion);
        o->preparacion = NULL;
        if (o->toma != NULL) {
            Toma *t = o->toma;
            for (Tirada_Toma *tt : std::vector<Tirada_Toma *>(t->tiradas))
                Cancelar_Tirada(tt->tirada);
            if (t->tirada_manifiesto != NULL)
                Cancelar_Tirada(t->tirada_manifiesto);
            for (Mapa_Tomador &mt : t->mapas)
                if (mt.pedido != NULL)
                    Cancelar_Tirada(mt.pedido);
        }
        g_mutex_lock(&cerrojo);
        o->borrada = 1;
        g_mutex_unlock(&cerrojo);
        Oferta_Soltar(o);
    }
    ofertas.clear();
}

void Archivos_Nueva_Sala()
{
    if (!iniciado)
        return;
    // The rows go first, while the list still tells which were shown. The history is then read
    // under the key now in the settings, which brings in that room's offers.
    for (Oferta *o : ofertas)
        if (o->mostrada && ganchos.quitar != NULL)
            ganchos.quitar(o->a.id);
    Soltar_Todo();
    Archivos_Leer(Get_Config()->llave, Desde_Historial, NULL);
}

void Terminar_Archivos()
{
    if (!iniciado)
        return;
    // The pulls' threads stop first: nothing reads what goes next.
    Transferencia_Terminar();
    Soltar_Todo();
    // With FALSE and TRUE the jobs already queued are still run and this call waits for them, so
    // no thread of the pool is left when it returns.
    g_thread_pool_free(obras, FALSE, TRUE);
    obras = NULL;
    // Removed so that no tick or pass runs after the end; both ids go back to 0 for a later start.
    if (tic != 0)
        g_source_remove(tic);
    if (pronto != 0)
        g_source_remove(pronto);
    tic = pronto = 0;
    Set_Servidor_Archivos(NULL, NULL);
    iniciado = 0;
}
