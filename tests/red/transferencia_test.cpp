// File connections over real loopback sockets: the program listens on port 64000 as it does for the
// room, takes TLS calls that chose "parlox-archivo/1" off its set-ups and serves them from a test
// holder backed by a real temporary file; the pulls run on their own threads and end on the main
// loop. Scripted ends play a taker or a holder that misbehaves: junk requests, a fifth connection,
// stalls either way, answers out of format. Last, real copies in a room on test hosts are called
// from a third host.
#include "transferencia.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capa_sockets.hpp"
#include "clave.hpp"
#include "configuracion.hpp"
#include "copia.hpp"
#include "derivacion.hpp"
#include "enlace.hpp"
#include "entorno.hpp"
#include "establecimiento.hpp"
#include "net.hpp"
#include "net_interno.hpp"
#include "peer_guionizado.hpp"
#include "red_avahi.hpp"
#include "sondeo.hpp"
#include "transporte.hpp"
#include "util.hpp"

namespace {

using Reloj = std::chrono::steady_clock;

double Segundos_Desde(Reloj::time_point inicio) { return std::chrono::duration<double>(Reloj::now() - inicio).count(); }

// Offers of the test holder, by the first byte of the id.
enum : guint8 {
    OFERTA_ARCHIVO = 1,     // file 0: the temporary file; file 1: 200 MiB made up from their offsets
    OFERTA_PRIVADA = 2,     // for 127.0.0.1 only (every loopback call comes from there)
    OFERTA_AJENA = 3,       // for 127.0.0.9 only
    OFERTA_CAMBIADA = 4,    // changed since it was offered
    OFERTA_NO_TENIDA = 5,   // blocks not held
    OFERTA_CAMBIA_YA = 6,   // changes after its first piece
};
constexpr guint64 TAM_SINTETICO = 200ull << 20;
constexpr gsize TAM_MAPA = 600000;  // more than two pieces of an answer: the map comes in pieces too
static_assert(TAM_MAPA > 2 * MAX_TROZO && TAM_MAPA <= MAX_MAPA);

std::array<guint8, LONG_ID_OFERTA> Id(guint8 primero)
{
    std::array<guint8, LONG_ID_OFERTA> id{};
    id[0] = primero;
    for (int i = 1; i < LONG_ID_OFERTA; i++)
        id[i] = (guint8)(0xA0 + i);
    return id;
}

guint8 Byte_Sintetico(guint64 pos) { return (guint8)((pos * 2654435761u) >> 13); }

// The holder's side: what the layer above would do, over a real file.
struct Proveedor {
    int fd = -1;
    guint64 tamanho = 0;
    std::atomic<int> llamadas{0};
    std::atomic<int> max_a_la_vez{0};  // connections served at once, seen from inside the reads
    std::atomic<int> retraso_us{0};    // each read sleeps this long (a slow disk)
} proveedor;

Estado_Archivo Leer_De_Prueba(const char *ip, const guint8 id[LONG_ID_OFERTA], guint32 archivo, guint64 desde,
                             guint8 *area, gsize largo, gsize *leidos)
{
    proveedor.llamadas++;
    int ahora = Transferencia_Atendidas();
    int antes = proveedor.max_a_la_vez.load();
    while (ahora > antes && !proveedor.max_a_la_vez.compare_exchange_weak(antes, ahora)) {
    }
    if (proveedor.retraso_us.load() > 0)
        g_usleep(proveedor.retraso_us.load());
    if (memcmp(id + 1, Id(0).data() + 1, LONG_ID_OFERTA - 1) != 0)
        return ESTADO_SIN_OFERTA;
    switch (id[0]) {
    case OFERTA_PRIVADA:
        if (strcmp(ip, "127.0.0.1") != 0)
            return ESTADO_NO_PARA_TI;
        break;
    case OFERTA_AJENA:
        if (strcmp(ip, "127.0.0.9") != 0)
            return ESTADO_NO_PARA_TI;
        break;
    case OFERTA_CAMBIADA:
        return ESTADO_CAMBIADO;
    case OFERTA_NO_TENIDA:
        return ESTADO_NO_TENIDO;
    case OFERTA_CAMBIA_YA:
        if (desde > 0)
            return ESTADO_CAMBIADO;
        break;
    case OFERTA_ARCHIVO:
        break;
    default:
        return ESTADO_SIN_OFERTA;
    }
    if (archivo == 1 && id[0] == OFERTA_ARCHIVO) {
        gsize n = desde >= TAM_SINTETICO ? 0 : (gsize)std::min<guint64>(largo, TAM_SINTETICO - desde);
        for (gsize i = 0; i < n; i++)
            area[i] = Byte_Sintetico(desde + i);
        *leidos = n;
        return ESTADO_DADO;
    }
    if (archivo != 0)
        return ESTADO_SIN_OFERTA;
    ssize_t n = pread(proveedor.fd, area, largo, (off_t)desde);
    if (n < 0)
        return ESTADO_NO_TENIDO;
    *leidos = (gsize)n;
    return ESTADO_DADO;
}

Estado_Archivo Mapa_De_Prueba(const char *, const guint8 id[LONG_ID_OFERTA], guint8 **bits, gsize *largo)
{
    if (id[0] != OFERTA_ARCHIVO)
        return ESTADO_SIN_OFERTA;
    *largo = TAM_MAPA;
    *bits = (guint8 *)g_malloc(*largo);
    for (gsize i = 0; i < *largo; i++)
        (*bits)[i] = (guint8)(i * 7);
    return ESTADO_DADO;
}

// What a pull handed on and how it ended.
struct Recogida {
    std::mutex cerrojo;
    std::string bytes;
    guint64 primero = 0, siguiente = 0;
    bool en_orden = true;
    bool sintetico = false;       // check the bytes against Byte_Sintetico instead of keeping them
    guint64 parar_tras = 0;       // al_llegar returns -1 once this many bytes came (0: never)
    std::atomic<bool> cancelada{false};
    std::atomic<int> tras_cancelar{0};
    std::atomic<int> llegadas{0};
    std::atomic<guint64> recibidos{0};
    std::atomic<int> acabadas{0};
    Resultado_Tirada resultado = TIRADA_CORTADA;
    std::string motivo;
    std::string mapa;
};

int Al_Llegar_Prueba(void *datos, guint32, guint64 desde, const guint8 *bytes, gsize n)
{
    Recogida *r = (Recogida *)datos;
    r->llegadas++;
    if (r->cancelada.load())
        r->tras_cancelar++;
    std::lock_guard<std::mutex> cerrado(r->cerrojo);
    if (desde != r->siguiente)
        r->en_orden = false;
    if (r->sintetico) {
        for (gsize i = 0; i < n; i++)
            if (bytes[i] != Byte_Sintetico(desde + i))
                r->en_orden = false;
    } else {
        r->bytes.append((const char *)bytes, n);
    }
    r->siguiente = desde + n;
    r->recibidos += n;
    return r->parar_tras > 0 && r->recibidos >= r->parar_tras ? -1 : 0;
}

void Al_Acabar_Prueba(void *datos, Resultado_Tirada resultado, const char *motivo)
{
    Recogida *r = (Recogida *)datos;
    r->resultado = resultado;
    r->motivo = motivo ? motivo : "";
    r->acabadas++;
}

void Al_Tener_Mapa_Prueba(void *datos, Resultado_Tirada resultado, const char *motivo, const guint8 *bits, gsize largo)
{
    Recogida *r = (Recogida *)datos;
    r->resultado = resultado;
    r->motivo = motivo ? motivo : "";
    r->mapa.assign((const char *)bits, bits ? largo : 0);
    r->acabadas++;
}

Tirada *Tirar(Recogida &r, guint8 oferta, guint32 archivo, guint64 desde, guint64 largo, const char *ip = "127.0.0.1")
{
    r.primero = r.siguiente = desde;
    return Tirar_Rangos(ip, Id(oferta).data(), archivo, desde, largo, Al_Llegar_Prueba, Al_Acabar_Prueba, &r);
}

bool Acabada(Recogida &r, int ms = 20000)
{
    return Esperar([&] { return r.acabadas.load() > 0; }, ms);
}

const unsigned char *Psk()
{
    static unsigned char clave[LONG_CLAVE_DERIVADA];
    static bool hecha = false;
    if (!hecha) {
        char huella[LONG_HUELLA + 1];
        EXPECT_EQ(1, Derivar_Llave(LLAVE_HANDSHAKE, strlen(LLAVE_HANDSHAKE), clave, huella));
        hecha = true;
    }
    return clave;
}

bool Esperar_Socket(int sock, bool escribir, int ms)
{
    int listo = 0;
    return (escribir ? Socket_Esperar_Escritura(&sock, &listo, 1, ms) : Socket_Esperar_Lectura(&sock, &listo, 1, ms)) > 0;
}

// A scripted taker: a file connection from `origen` to the program, the program's handshake driven
// by the main loop while this one is stepped from it.
struct Tomador {
    Transporte *t = nullptr;
    ~Tomador() { Cerrar(); }
    void Cerrar()
    {
        if (t)
            Transporte_Cerrar(t);
        t = nullptr;
    }
    bool Conectar(const char *origen = "127.0.0.1")
    {
        Peer_Guionizado conexion;
        if (!conexion.Conectar_Desde(origen, PUERTO_ESCUCHA))
            return false;
        int sock = dup(conexion.Socket());  // the transport's from now on
        if (sock < 0)
            return false;
        Socket_No_Bloqueante(sock, 1);
        t = Transporte_Cifrado_Archivos(sock, Psk());
        if (t == nullptr)
            return false;
        gint64 limite = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        Paso_Negociacion paso = NEGOCIACION_QUIERE_ESCRIBIR;
        Esperar(
            [&] {
                paso = Transporte_Negociar(t, limite);
                return paso != NEGOCIACION_QUIERE_LEER && paso != NEGOCIACION_QUIERE_ESCRIBIR;
            },
            6000);
        return paso == NEGOCIACION_HECHA && Transporte_Para_Archivos(t);
    }
    // The main loop runs meanwhile: the program's end of the call is handed over from it.
    bool Enviar(const std::string &bytes)
    {
        size_t hecho = 0;
        bool roto = false;
        Esperar(
            [&] {
                std::ptrdiff_t n = Transporte_Enviar_Ahora(t, bytes.data() + hecho, bytes.size() - hecho);
                if (n > 0)
                    hecho += (size_t)n;
                else if (Transporte_Ultimo_Error() != EAGAIN)
                    roto = true;
                return roto || hecho == bytes.size();
            },
            5000);
        return hecho == bytes.size();
    }
    // What comes until the program closes (true) or `ms` pass (false), at most `max` bytes kept.
    bool Hasta_El_Cierre(std::string *recibido, int ms, size_t max = 1 << 20)
    {
        char area[16384];
        return Esperar(
            [&] {
                for (;;) {
                    std::ptrdiff_t n = Transporte_Recibir_Ahora(t, area, sizeof area);
                    if (n > 0) {
                        if (recibido->size() < max)
                            recibido->append(area, (size_t)n);
                        continue;
                    }
                    return n == 0 || Transporte_Ultimo_Error() != EAGAIN;
                }
            },
            ms);
    }
};

std::string Pedido(guint8 tipo, guint8 oferta, guint32 archivo, guint64 desde, guint64 largo)
{
    Pedido_Archivo p = {};
    p.tipo = tipo;
    memcpy(p.id, Id(oferta).data(), LONG_ID_OFERTA);
    p.archivo = archivo;
    p.desde = desde;
    p.largo = largo;
    guint8 bytes[LONG_PEDIDO];
    Escribir_Pedido(&p, bytes);
    return std::string((const char *)bytes, sizeof bytes);
}

std::string Cabecera(guint8 estado, guint32 largo)
{
    guint8 c[LONG_CABECERA_TROZO];
    Escribir_Cabecera_Trozo(c, estado, largo);
    return std::string((const char *)c, sizeof c);
}

// The answers in `bytes`, read as a taker reads them: each answer's bytes and its status.
struct Respuesta {
    std::string bytes;
    int estado = -1;
};
std::vector<Respuesta> Leer_Respuestas(const std::string &bytes, const std::vector<guint64> &largos)
{
    std::vector<Respuesta> respuestas;
    size_t hecho = 0;
    for (guint64 largo : largos) {
        Lector_Respuesta l;
        Lector_Empezar(&l, largo);
        Respuesta r;
        size_t tomados;
        guint8 estado = 0;
        Paso_Respuesta paso = Lector_Alimentar(
            &l, (const guint8 *)bytes.data() + hecho, bytes.size() - hecho, &tomados, &estado,
            [](void *ctx, const guint8 *p, size_t k) {
                ((std::string *)ctx)->append((const char *)p, k);
                return 0;
            },
            &r.bytes);
        hecho += tomados;
        if (paso == RESPUESTA_FIN)
            r.estado = estado;
        respuestas.push_back(r);
        if (paso != RESPUESTA_FIN)
            break;
    }
    return respuestas;
}

// What the window's tick does for calls, without its wait on the peers: calls waiting on the
// listening socket are taken and the set-ups moved on.
gboolean Sondear_Red(gpointer)
{
    int escucha = Socket_Escucha(), listo = 0;
    if (is_Escuchando() && Socket_Esperar_Lectura(&escucha, &listo, 1, 0) > 0 && listo)
        Aceptar_Peer();
    Avanzar_Pendientes();
    return G_SOURCE_CONTINUE;
}

// The program's window up and listening, a holder of tests behind it, short waits.
class Transferencia : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Directorio_Temporal *dir = new Directorio_Temporal();
        fichero = dir->Fichero("datos.bin");
        contenido.resize(5 * 1000 * 1000 + 321);
        guint32 x = 12345;
        for (char &c : contenido) {
            x = x * 1103515245 + 12345;
            c = (char)(x >> 16);
        }
        Escribir_Fichero(fichero, contenido);
        directorio = dir;
    }
    static void TearDownTestSuite() { delete directorio; }

    void SetUp() override
    {
        Ventana_Principal_Prueba();
        ASSERT_TRUE(is_Escuchando()) << "Esta copia no pudo escuchar en el puerto " << PUERTO_ESCUCHA;
        Configuracion *config = Get_Config();
        Copiar_Texto(config->llave, sizeof config->llave, LLAVE_HANDSHAKE);
        config->timeout_in = 1000;
        config->timeout_out = 2000;
        config->cifrado = 0;
        ASSERT_TRUE(Derivacion_Esperar(LLAVE_HANDSHAKE, 10000)) << "la clave del grupo no se derivo";
        proveedor.fd = open(fichero.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(proveedor.fd, 0) << fichero;
        proveedor.tamanho = contenido.size();
        proveedor.llamadas = 0;
        proveedor.max_a_la_vez = 0;
        proveedor.retraso_us = 0;
        Set_Servidor_Archivos(Leer_De_Prueba, Mapa_De_Prueba);
        Transferencia_Fijar_Espera_Atasco(0);
        // Calls are taken off the listen queue at once, not at the window's 500 ms tick.
        sondeo = g_timeout_add(10, Sondear_Red, NULL);
    }
    void TearDown() override
    {
        Transferencia_Terminar();
        Iterar_Bucle(50);  // the ends it told
        EXPECT_EQ(0, Transferencia_Tiradas());
        EXPECT_EQ(0, Transferencia_Atendidas());
        g_source_remove(sondeo);
        Cancelar_Pendientes();
        while (Get_Lista()->num_peers > 0)
            Eliminar_Peer_index(Get_Lista()->num_peers - 1);
        Transferencia_Fijar_Espera_Atasco(0);
        close(proveedor.fd);
    }

    guint sondeo = 0;
    static std::string fichero, contenido;
    static Directorio_Temporal *directorio;
};
std::string Transferencia::fichero, Transferencia::contenido;
Directorio_Temporal *Transferencia::directorio;

// ---- Ranges pulled whole ----

struct Caso_Rango {
    const char *nombre;
    guint64 desde, largo;
};

TEST_F(Transferencia, UnRangoLlegaEnteroYEnOrdenDesdeCualquierPunto)
{
    const guint64 tam = contenido.size();
    const Caso_Rango casos[] = {
        {"el archivo entero", 0, tam},
        {"desde la mitad", 1234567, 2000000},
        {"el ultimo byte", tam - 1, 1},
        {"un trozo que no es multiplo de un registro", 16379, 262139 * 2 + 7},
    };
    for (const Caso_Rango &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        Recogida r;
        ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, caso.desde, caso.largo));
        ASSERT_TRUE(Acabada(r));
        EXPECT_EQ(TIRADA_HECHA, r.resultado) << r.motivo;
        EXPECT_TRUE(r.en_orden);
        ASSERT_EQ(caso.largo, r.bytes.size());
        EXPECT_TRUE(r.bytes == contenido.substr(caso.desde, caso.largo)) << "los bytes no son los del archivo";
        Iterar_Bucle(20);
        EXPECT_EQ(1, r.acabadas.load());
    }
    // Nothing of it took a place at the peer table.
    EXPECT_EQ(0, Get_Lista()->num_peers);
}

// A range of several requests goes asked ahead, the answers come back in order, each byte where it
// belongs.
TEST_F(Transferencia, UnRangoDeVariosPedidosLlegaEnOrden)
{
    Recogida r;
    r.sintetico = true;
    const guint64 desde = 12345, largo = TAM_SINTETICO - desde;
    ASSERT_GT(largo, EN_VUELO * MAX_LARGO_PEDIDO / 2);
    ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 1, desde, largo));
    ASSERT_TRUE(Acabada(r, 60000));
    EXPECT_EQ(TIRADA_HECHA, r.resultado) << r.motivo;
    EXPECT_TRUE(r.en_orden);
    EXPECT_EQ(largo, r.recibidos.load());
}

// Several requests written at once before any answer: each answer comes whole, in the order asked,
// refusals among them.
TEST_F(Transferencia, PedidosEncadenadosSeRespondenEnOrden)
{
    Tomador tomador;
    ASSERT_TRUE(tomador.Conectar());
    std::string pedidos = Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 100, 70000) +
                          Pedido(PEDIDO_RANGO, OFERTA_CAMBIADA, 0, 0, 10) +
                          Pedido(PEDIDO_MAPA, OFERTA_ARCHIVO, 0, 0, 0) +
                          Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 4000000, 300000);
    ASSERT_TRUE(tomador.Enviar(pedidos));
    std::string recibido;
    // The program keeps the connection for further requests: the wait ends without a close.
    tomador.Hasta_El_Cierre(&recibido, 1500);
    auto respuestas = Leer_Respuestas(recibido, {70000, 10, MAX_MAPA, 300000});
    ASSERT_EQ(4u, respuestas.size());
    EXPECT_EQ(ESTADO_DADO, respuestas[0].estado);
    EXPECT_TRUE(respuestas[0].bytes == contenido.substr(100, 70000));
    EXPECT_EQ(ESTADO_CAMBIADO, respuestas[1].estado);
    EXPECT_EQ("", respuestas[1].bytes);
    EXPECT_EQ(ESTADO_DADO, respuestas[2].estado);
    EXPECT_EQ(TAM_MAPA, respuestas[2].bytes.size());
    EXPECT_EQ(ESTADO_DADO, respuestas[3].estado);
    EXPECT_TRUE(respuestas[3].bytes == contenido.substr(4000000, 300000));
    EXPECT_EQ(1, Transferencia_Atendidas());
}

TEST_F(Transferencia, ElMapaLlegaEnteroYUnaOfertaQueNoHayLoDice)
{
    Recogida r, nada;
    ASSERT_NE(nullptr, Tirar_Mapa("127.0.0.1", Id(OFERTA_ARCHIVO).data(), Al_Tener_Mapa_Prueba, &r));
    ASSERT_NE(nullptr, Tirar_Mapa("127.0.0.1", Id(0x77).data(), Al_Tener_Mapa_Prueba, &nada));
    ASSERT_TRUE(Acabada(r));
    ASSERT_TRUE(Acabada(nada));
    EXPECT_EQ(TIRADA_HECHA, r.resultado) << r.motivo;
    ASSERT_EQ(TAM_MAPA, r.mapa.size());
    for (size_t i = 0; i < r.mapa.size(); i++)
        ASSERT_EQ((guint8)(i * 7), (guint8)r.mapa[i]) << i;
    EXPECT_EQ(TIRADA_SIN_OFERTA, nada.resultado);
    EXPECT_EQ("", nada.mapa);
}

// ---- Refusals ----

struct Caso_Rechazo {
    const char *nombre;
    guint8 oferta;
    guint32 archivo;
    guint64 desde, largo;
    Resultado_Tirada esperado;
    bool algo_llega;  // some bytes come before the refusal
};

TEST_F(Transferencia, CadaRechazoLlegaAlFinalConSuMotivo)
{
    const guint64 tam = contenido.size();
    const Caso_Rechazo casos[] = {
        {"una oferta que nunca hubo", 0x77, 0, 0, 10, TIRADA_SIN_OFERTA, false},
        {"un archivo que la oferta no tiene", OFERTA_ARCHIVO, 7, 0, 10, TIRADA_SIN_OFERTA, false},
        {"el manifiesto de una oferta sin el", OFERTA_ARCHIVO, ARCHIVO_MANIFIESTO, 0, 10, TIRADA_SIN_OFERTA, false},
        {"la oferta privada de otro miembro", OFERTA_AJENA, 0, 0, 10, TIRADA_NO_PARA_TI, false},
        {"un archivo que cambio", OFERTA_CAMBIADA, 0, 0, 10, TIRADA_CAMBIADO, false},
        {"bloques que no tiene", OFERTA_NO_TENIDA, 0, 0, 10, TIRADA_NO_TENIDO, false},
        {"un archivo que cambia a mitad", OFERTA_CAMBIA_YA, 0, 0, tam, TIRADA_CAMBIADO, true},
        {"mas alla del final", OFERTA_ARCHIVO, 0, tam - 5, 10, TIRADA_FUERA, true},
        {"empezando tras el final", OFERTA_ARCHIVO, 0, tam + 1, 10, TIRADA_FUERA, false},
    };
    for (const Caso_Rechazo &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        Recogida r;
        ASSERT_NE(nullptr, Tirar(r, caso.oferta, caso.archivo, caso.desde, caso.largo));
        ASSERT_TRUE(Acabada(r));
        EXPECT_EQ(caso.esperado, r.resultado) << r.motivo;
        EXPECT_EQ(caso.algo_llega, !r.bytes.empty());
        if (caso.desde < contenido.size()) {
            EXPECT_TRUE(r.bytes == contenido.substr(caso.desde, r.bytes.size()));
        }
        EXPECT_LT(r.bytes.size(), caso.largo);
    }
    // The same holder gives a private offer to the member it is for.
    Recogida propia;
    ASSERT_NE(nullptr, Tirar(propia, OFERTA_PRIVADA, 0, 0, 1000));
    ASSERT_TRUE(Acabada(propia));
    EXPECT_EQ(TIRADA_HECHA, propia.resultado) << propia.motivo;
    EXPECT_TRUE(propia.bytes == contenido.substr(0, 1000));
}

TEST_F(Transferencia, ArgumentosFueraDeLimitesNoEmpiezanNada)
{
    Recogida r;
    EXPECT_EQ(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 0));
    EXPECT_EQ(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, MAX_TAMANHO_OFERTA, 1));
    EXPECT_EQ(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 10, "no.es.una.ip"));
    EXPECT_EQ(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 10, "127.0.0.1:64000"));
    EXPECT_EQ(0, Transferencia_Tiradas());
    Iterar_Bucle(50);
    EXPECT_EQ(0, r.acabadas.load());
}

// ---- Limits per address ----

// Four file connections from one address are served; the fifth hears that this copy is busy and is
// closed, with one line; another address still gets in.
TEST_F(Transferencia, UnaQuintaConexionDeUnaDireccionSeRechaza)
{
    Captura_Salida salida;
    Tomador tomadores[MAX_TIRADAS_POR_DIRECCION];
    for (Tomador &t : tomadores)
        ASSERT_TRUE(t.Conectar());
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == MAX_TIRADAS_POR_DIRECCION; }));
    Tomador quinto;
    ASSERT_TRUE(quinto.Conectar());
    std::string recibido;
    EXPECT_TRUE(quinto.Hasta_El_Cierre(&recibido, 3000)) << "the fifth is closed";
    EXPECT_EQ(Cabecera(ESTADO_OCUPADO, 0), recibido);
    EXPECT_EQ(MAX_TIRADAS_POR_DIRECCION, Transferencia_Atendidas());
    std::string texto = salida.Texto();
    EXPECT_NE(std::string::npos, texto.find("Conexion de archivos con 127.0.0.1 rechazada")) << texto;
    EXPECT_EQ(1, std::count(texto.begin(), texto.end(), '\n')) << "one line: " << texto;

    Tomador otro;
    ASSERT_TRUE(otro.Conectar("127.0.0.2"));
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == MAX_TIRADAS_POR_DIRECCION + 1; }));
    ASSERT_TRUE(otro.Enviar(Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 0, 100)));
    recibido.clear();
    otro.Hasta_El_Cierre(&recibido, 500);
    auto respuestas = Leer_Respuestas(recibido, {100});
    ASSERT_EQ(1u, respuestas.size());
    EXPECT_EQ(ESTADO_DADO, respuestas[0].estado);
    EXPECT_EQ(0, Get_Lista()->num_peers);
}

// Pulls beyond four to one address wait their turn: all end well, and the holder never serves more
// than four at once.
TEST_F(Transferencia, LasTiradasDeMasAUnaDireccionEsperanSuTurno)
{
    proveedor.retraso_us = 2000;  // each takes a while, so they overlap
    constexpr int N = 7;
    Recogida r[N];
    for (int i = 0; i < N; i++)
        ASSERT_NE(nullptr, Tirar(r[i], OFERTA_ARCHIVO, 0, (guint64)i * 100000, 2000000));
    EXPECT_EQ(N, Transferencia_Tiradas());
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(Acabada(r[i], 30000)) << i;
        EXPECT_EQ(TIRADA_HECHA, r[i].resultado) << i << " " << r[i].motivo;
        EXPECT_TRUE(r[i].bytes == contenido.substr((size_t)i * 100000, 2000000)) << i;
    }
    EXPECT_EQ(MAX_TIRADAS_POR_DIRECCION, proveedor.max_a_la_vez.load());
}

// ---- Junk ----

struct Caso_Basura {
    const char *nombre;
    std::string bytes;
};

// A request this module does not serve closes that connection with one line; pulls beside it go on.
TEST_F(Transferencia, PedidosBasuraCortanEsaConexionYLasDemasSiguen)
{
    std::string mapa_con_datos = Pedido(PEDIDO_MAPA, OFERTA_ARCHIVO, 0, 0, 0);
    mapa_con_datos[LONG_PEDIDO - 1] = 1;
    const Caso_Basura casos[] = {
        {"un tipo desconocido", Pedido(9, OFERTA_ARCHIVO, 0, 0, 10)},
        {"largo cero", Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 0, 0)},
        {"mas de lo que cabe en un pedido", Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 0, MAX_LARGO_PEDIDO + 1)},
        {"un rango enorme", Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 0, ~0ull)},
        {"un rango que da la vuelta", Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, ~0ull - 5, 10)},
        {"pasado de un tera", Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, MAX_TAMANHO_OFERTA - 5, 10)},
        {"un mapa con campos", mapa_con_datos},
        {"medio pedido y el cierre", std::string("\x01\x01\x02", 3)},
    };
    Recogida buena;
    buena.sintetico = true;
    proveedor.retraso_us = 20000;
    ASSERT_NE(nullptr, Tirar(buena, OFERTA_ARCHIVO, 1, 0, 40 << 20));
    for (const Caso_Basura &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        Captura_Salida salida;
        Tomador tomador;
        ASSERT_TRUE(tomador.Conectar());
        ASSERT_TRUE(tomador.Enviar(caso.bytes));
        if (caso.bytes.size() < LONG_PEDIDO) {
            tomador.Cerrar();
        } else {
            std::string recibido;
            EXPECT_TRUE(tomador.Hasta_El_Cierre(&recibido, 3000)) << "the program closes";
            EXPECT_EQ("", recibido);
        }
        ASSERT_TRUE(Esperar([&] { return salida.Texto().find("Conexion de archivos con 127.0.0.1 cerrada") !=
                                           std::string::npos; }))
            << salida.Texto();
        std::string texto = salida.Texto();
        EXPECT_EQ(1, std::count(texto.begin(), texto.end(), '\n')) << texto;
        EXPECT_EQ(0, buena.acabadas.load()) << "the good pull is still running";
    }
    proveedor.retraso_us = 0;
    ASSERT_TRUE(Acabada(buena, 60000));
    EXPECT_EQ(TIRADA_HECHA, buena.resultado) << buena.motivo;
    EXPECT_TRUE(buena.en_orden);
    EXPECT_EQ(40u << 20, buena.recibidos.load());
}

// ---- Stalls ----

// A taker that asks and never reads is dropped once nothing moves for the stall time, with one line.
TEST_F(Transferencia, UnTomadorQueNoLeeSeCae)
{
    Transferencia_Fijar_Espera_Atasco(500);
    Captura_Salida salida;
    Tomador tomador;
    ASSERT_TRUE(tomador.Conectar());
    ASSERT_TRUE(tomador.Enviar(Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 1, 0, MAX_LARGO_PEDIDO)));
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == 1; }));
    auto inicio = Reloj::now();
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == 0; }, 10000));
    EXPECT_GE(Segundos_Desde(inicio), 0.4);
    EXPECT_NE(std::string::npos, salida.Texto().find("Conexion de archivos con 127.0.0.1 cerrada: atascada enviando"))
        << salida.Texto();
}

// A taker that connects and asks nothing is dropped likewise.
TEST_F(Transferencia, UnTomadorQueNoPideSeCae)
{
    Transferencia_Fijar_Espera_Atasco(300);
    Captura_Salida salida;
    Tomador tomador;
    ASSERT_TRUE(tomador.Conectar());
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == 1; }));
    std::string recibido;
    EXPECT_TRUE(tomador.Hasta_El_Cierre(&recibido, 5000));
    EXPECT_TRUE(Esperar([] { return Transferencia_Atendidas() == 0; }));
    EXPECT_NE(std::string::npos, salida.Texto().find("atascada esperando un pedido")) << salida.Texto();
}

// ---- A scripted holder ----

// The program's listener closed, so that a scripted holder on this thread's side of port 64000
// answers the pulls as `guion` says, after a real handshake.
class Otro_Servidor : public Transferencia {
protected:
    void SetUp() override
    {
        Transferencia::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(1, finaliza_Socket());
        ASSERT_TRUE(escucha.Escuchar(PUERTO_ESCUCHA));
    }
    void TearDown() override
    {
        fin_guion = true;
        if (hilo.joinable())
            hilo.join();
        escucha.Cerrar_Escucha();
        if (!is_Escuchando()) {
            EXPECT_EQ(1, Inicia_Socket());
        }
        Transferencia::TearDown();
    }
    // Accepts one file connection and runs `guion` on it, on a thread of its own.
    void Servir(std::function<void(Transporte *)> guion)
    {
        hilo = std::thread([this, guion] {
            if (!escucha.Aceptar_Tal_Cual(5000))
                return;
            int sock = dup(escucha.Socket());
            escucha.Cerrar();
            Socket_No_Bloqueante(sock, 1);
            Transporte *t = Transporte_Cifrado(sock, TRANSPORTE_ACEPTA, Psk());
            gint64 limite = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
            Paso_Negociacion paso;
            while ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER ||
                   paso == NEGOCIACION_QUIERE_ESCRIBIR)
                Esperar_Socket(sock, paso == NEGOCIACION_QUIERE_ESCRIBIR, 20);
            if (paso == NEGOCIACION_HECHA && Transporte_Para_Archivos(t))
                guion(t);
            Transporte_Cerrar(t);
        });
    }
    static void Mandar(Transporte *t, const std::string &bytes)
    {
        size_t hecho = 0;
        while (hecho < bytes.size()) {
            std::ptrdiff_t n = Transporte_Enviar_Ahora(t, bytes.data() + hecho, bytes.size() - hecho);
            if (n > 0)
                hecho += (size_t)n;
            else if (Transporte_Ultimo_Error() == EAGAIN)
                Esperar_Socket(Transporte_Socket(t), true, 20);
            else
                return;
        }
    }
    // Waits until the taker closes or the test ends.
    void Hasta_El_Fin(Transporte *t)
    {
        char area[4096];
        while (!fin_guion) {
            std::ptrdiff_t n = Transporte_Recibir_Ahora(t, area, sizeof area);
            if (n == 0 || (n < 0 && Transporte_Ultimo_Error() != EAGAIN))
                return;
            if (n < 0)
                Esperar_Socket(Transporte_Socket(t), false, 20);
        }
    }

    Peer_Guionizado escucha;
    std::thread hilo;
    std::atomic<bool> fin_guion{false};
};

// A holder that stops sending mid-range: the pull ends as stalled once the stall time passes.
TEST_F(Otro_Servidor, UnServidorQueSeParaAMitadDejaLaTiradaAtascada)
{
    Transferencia_Fijar_Espera_Atasco(400);
    Servir([this](Transporte *t) {
        Mandar(t, Cabecera(ESTADO_DADO, 1000) + std::string(1000, 'x'));
        Hasta_El_Fin(t);
    });
    Recogida r;
    ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 5000));
    ASSERT_TRUE(Esperar([&] { return r.recibidos.load() == 1000; }));
    auto desde = Reloj::now();
    ASSERT_TRUE(Acabada(r, 10000));
    EXPECT_EQ(TIRADA_ATASCADA, r.resultado) << r.motivo;
    EXPECT_GE(Segundos_Desde(desde), 0.3);
    EXPECT_EQ(std::string(1000, 'x'), r.bytes);
}

struct Caso_Respuesta {
    const char *nombre;
    std::string respuesta;
    bool cerrar;  // the holder closes after it
    Resultado_Tirada esperado;
    size_t llegan;  // bytes handed on before the end
};

// Answers out of format end the pull as invalid, never with more bytes than asked.
TEST_F(Otro_Servidor, RespuestasFueraDeFormatoAcabanLaTirada)
{
    const Caso_Respuesta casos[] = {
        {"un trozo mayor que el maximo", Cabecera(ESTADO_DADO, MAX_TROZO + 1), false, TIRADA_INVALIDA, 0},
        {"mas bytes que los pedidos", Cabecera(ESTADO_DADO, 600) + std::string(600, 'y'), false, TIRADA_INVALIDA, 0},
        {"un estado desconocido", Cabecera(42, 0), false, TIRADA_INVALIDA, 0},
        {"un rechazo con bytes", Cabecera(ESTADO_CAMBIADO, 3) + "abc", false, TIRADA_INVALIDA, 0},
        {"el final antes de tiempo", Cabecera(ESTADO_DADO, 10) + std::string(10, 'z') + Cabecera(ESTADO_DADO, 0),
         false, TIRADA_INVALIDA, 10},
        {"el cierre a mitad", Cabecera(ESTADO_DADO, 100) + std::string(50, 'w'), true, TIRADA_CORTADA, 50},
        {"ocupado", Cabecera(ESTADO_OCUPADO, 0), true, TIRADA_OCUPADO, 0},
    };
    for (const Caso_Respuesta &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        fin_guion = false;
        Servir([this, caso](Transporte *t) {
            Mandar(t, caso.respuesta);
            if (!caso.cerrar)
                Hasta_El_Fin(t);
        });
        Recogida r;
        ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 500));
        ASSERT_TRUE(Acabada(r, 10000));
        EXPECT_EQ(caso.esperado, r.resultado) << r.motivo;
        EXPECT_EQ(caso.llegan, r.bytes.size());
        fin_guion = true;
        hilo.join();
        ASSERT_TRUE(escucha.Escuchar(PUERTO_ESCUCHA));
    }
}

// A copy at the address that does not serve files (an older build's room only, or nobody) ends the
// pull as without connection, within the room's waits.
TEST_F(Otro_Servidor, SinNadieQueSirvaArchivosNoHayConexion)
{
    escucha.Cerrar_Escucha();
    Recogida r;
    auto inicio = Reloj::now();
    ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, 500));
    ASSERT_TRUE(Acabada(r, 15000));
    EXPECT_EQ(TIRADA_SIN_CONEXION, r.resultado) << r.motivo;
    EXPECT_LT(Segundos_Desde(inicio), 10.0);
}

// ---- Cancel and the end of the program ----

TEST_F(Transferencia, CancelarAMitadNoDejaLlegarNadaMasYAcabaUnaVez)
{
    proveedor.retraso_us = 3000;
    Recogida r;
    double espera_cancelar = -1;
    bool acabada = false, libres = false;
    std::string texto;
    {
        Captura_Salida salida;  // what the holder says of it; the checks come after the capture
        Tirada *t = Tirar(r, OFERTA_ARCHIVO, 0, 0, contenido.size());
        ASSERT_NE(nullptr, t);
        ASSERT_TRUE(Esperar([&] { return r.recibidos.load() > 0; }));
        auto inicio = Reloj::now();
        Cancelar_Tirada(t);
        r.cancelada = true;
        espera_cancelar = Segundos_Desde(inicio);
        acabada = Acabada(r);
        Iterar_Bucle(300);
        libres = Esperar([] { return Transferencia_Atendidas() == 0 && Transferencia_Tiradas() == 0; });
        texto = salida.Texto();
    }
    EXPECT_LT(espera_cancelar, 1.0) << "the cancel waited for more than a piece's al_llegar";
    ASSERT_TRUE(acabada);
    EXPECT_EQ(0, r.tras_cancelar.load());
    EXPECT_EQ(1, r.acabadas.load());
    EXPECT_EQ(TIRADA_CANCELADA, r.resultado);
    EXPECT_LT(r.bytes.size(), contenido.size());
    EXPECT_TRUE(r.bytes == contenido.substr(0, r.bytes.size()));
    EXPECT_TRUE(libres);
    // A taker that stops is no fault of its own: the holder closes without a word.
    EXPECT_EQ(std::string::npos, texto.find("Conexion de archivos")) << texto;
}

// A pull still waiting its turn is cancelled too, told once, and the others go on.
TEST_F(Transferencia, CancelarUnaQueEsperaTurno)
{
    proveedor.retraso_us = 2000;
    Recogida r[MAX_TIRADAS_POR_DIRECCION + 1];
    Tirada *t[MAX_TIRADAS_POR_DIRECCION + 1];
    for (int i = 0; i <= MAX_TIRADAS_POR_DIRECCION; i++)
        ASSERT_NE(nullptr, t[i] = Tirar(r[i], OFERTA_ARCHIVO, 0, 0, 1000000));
    Cancelar_Tirada(t[MAX_TIRADAS_POR_DIRECCION]);
    for (int i = 0; i <= MAX_TIRADAS_POR_DIRECCION; i++)
        ASSERT_TRUE(Acabada(r[i])) << i;
    Iterar_Bucle(100);
    for (int i = 0; i < MAX_TIRADAS_POR_DIRECCION; i++)
        EXPECT_EQ(TIRADA_HECHA, r[i].resultado) << i;
    EXPECT_EQ(TIRADA_CANCELADA, r[MAX_TIRADAS_POR_DIRECCION].resultado);
    EXPECT_EQ(0, r[MAX_TIRADAS_POR_DIRECCION].llegadas.load());
    EXPECT_EQ(1, r[MAX_TIRADAS_POR_DIRECCION].acabadas.load());
}

TEST_F(Transferencia, AlLlegarQuePideParar)
{
    Recogida r;
    r.parar_tras = 100000;
    ASSERT_NE(nullptr, Tirar(r, OFERTA_ARCHIVO, 0, 0, contenido.size()));
    ASSERT_TRUE(Acabada(r));
    EXPECT_EQ(TIRADA_DETENIDA, r.resultado) << r.motivo;
    int llegadas = r.llegadas.load();
    Iterar_Bucle(200);
    EXPECT_EQ(llegadas, r.llegadas.load());
    EXPECT_LT(r.bytes.size(), contenido.size());
}

// At quit every pull and every connection served ends within a bound; the pulls are told as
// cancelled.
TEST_F(Transferencia, TerminarLoParaTodoEnPocoTiempo)
{
    proveedor.retraso_us = 50000;
    Recogida r[MAX_TIRADAS_POR_DIRECCION + 2];
    for (Recogida &una : r)
        ASSERT_NE(nullptr, Tirar(una, OFERTA_ARCHIVO, 0, 0, contenido.size()));
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == MAX_TIRADAS_POR_DIRECCION; }));
    auto inicio = Reloj::now();
    Transferencia_Terminar();
    EXPECT_LT(Segundos_Desde(inicio), 1.9) << "Terminar gave up waiting (2 s) instead of stopping them";
    EXPECT_EQ(0, Transferencia_Atendidas());
    EXPECT_EQ(0, Transferencia_Tiradas());
    for (Recogida &una : r) {
        ASSERT_TRUE(Acabada(una, 2000));
        EXPECT_EQ(TIRADA_CANCELADA, una.resultado);
    }
    // And it serves again afterwards.
    proveedor.retraso_us = 0;
    Recogida otra;
    ASSERT_NE(nullptr, Tirar(otra, OFERTA_ARCHIVO, 0, 0, 1000));
    ASSERT_TRUE(Acabada(otra));
    EXPECT_EQ(TIRADA_HECHA, otra.resultado) << otra.motivo;
}

// ---- Beside the room ----

// File connections take no place at the peer table and no set-up slot once handed over, and a room
// link comes in beside one that is being served.
TEST_F(Transferencia, UnaConexionDeArchivosNoOcupaLaTablaYLaSalaSigue)
{
    Tomador tomador;
    ASSERT_TRUE(tomador.Conectar());
    ASSERT_TRUE(Esperar([] { return Transferencia_Atendidas() == 1; }));
    EXPECT_EQ(0, Get_Lista()->num_peers);
    EXPECT_EQ(0, Num_Pendientes());

    Peer_Guionizado peer;
    Saludo saludo;
    peer.Guion([&](Peer_Guionizado &p) { saludo = p.Saludo_Entrante(LLAVE_HANDSHAKE, "vecino"); });
    ASSERT_TRUE(Esperar([&] { return peer.Terminado(); }, 8000));
    peer.Terminar();
    EXPECT_EQ(std::string(LLAVE_HANDSHAKE), saludo.llave.datos);
    ASSERT_TRUE(Esperar([] { return Get_Lista()->num_peers == 1; }));
    EXPECT_STREQ("vecino", Get_Lista()->peers[0].nombre);

    // The file connection still answers.
    ASSERT_TRUE(tomador.Enviar(Pedido(PEDIDO_RANGO, OFERTA_ARCHIVO, 0, 10, 20)));
    std::string recibido;
    tomador.Hasta_El_Cierre(&recibido, 500);
    auto respuestas = Leer_Respuestas(recibido, {20});
    ASSERT_EQ(1u, respuestas.size());
    EXPECT_EQ(ESTADO_DADO, respuestas[0].estado);
    EXPECT_EQ(contenido.substr(10, 20), respuestas[0].bytes);
    EXPECT_EQ(1, Get_Lista()->num_peers);
}

// Copies of the built program on test hosts, in a room of their own: a file connection from a third
// host reaches one through its real listener, is answered (no such offer: the id was never
// offered), and leaves its peer list and its room as they were.
TEST(Transferencia_Copias, UnaCopiaRealRespondeYSuSalaSigueIgual)
{
    static Red_Avahi red({"a", "b", "-c"});
    ASSERT_TRUE(red.Lista()) << red.Error();
    Copia ana(red, "a", Conf("Ana")), beto(red, "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Esperar([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 30000))
        << testing::PrintToString(ana.Peers());

    Configuracion *config = Get_Config();
    Copiar_Texto(config->llave, sizeof config->llave, LLAVE_HANDSHAKE);
    config->timeout_out = 3000;
    ASSERT_TRUE(Derivacion_Esperar(LLAVE_HANDSHAKE, 10000));
    Recogida r;
    Tirada *t = nullptr;
    // The pull's thread is made from the one in host c's namespace, and connects from there.
    ASSERT_TRUE(red.Desde("c", [&] { t = Tirar(r, OFERTA_ARCHIVO, 0, 0, 1000, ana.Ip().c_str()); }));
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(Acabada(r, 15000));
    EXPECT_EQ(TIRADA_SIN_OFERTA, r.resultado) << r.motivo;
    EXPECT_EQ("", r.bytes);

    EXPECT_TRUE(ana.Conectado_Con({"Beto"})) << testing::PrintToString(ana.Peers());
    std::string salida = ana.Salida();
    EXPECT_EQ(std::string::npos, salida.find(red.Ip("c"))) << "a file connection is no room call:\n" << salida;
    beto.P().Decir("hola tras el archivo");
    Una_Vez(beto, "Beto", "hola tras el archivo", {&ana});
    Transferencia_Terminar();
}

}  // namespace

