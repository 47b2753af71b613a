// The longest main-loop iteration of the real window while one framed peer floods it: 256 KiB of
// away/back presence frames, 256 KiB of short live lines, and 64 lines of one unbroken 4 KB word.
// The peer is another copy as far as the window knows: a thread of this process that links to the
// window's own listening socket inside TLS with the built-in key and the framed protocol, then sends
// each flood as fast as the window takes it, and a line "fin" after it. For each flood: the longest
// iteration and the longest gap between two runs of a 10 ms timer while it lasted, the window's CPU
// and the time until "fin" showed and everything was laid out and drawn. Needs port 64000: run it through bench/correr.sh.
//   bench/correr.sh build-bench/bench/enlace_inundado [RONDAS]
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capa_sockets.hpp"
#include "comun.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "net.hpp"
#include "tramas.hpp"
#include "transporte.hpp"
#include "ventana_principal.hpp"



// ---- The flooding peer ----

static Transporte *Enlazar_Con_La_Ventana()
{
    static unsigned char psk[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    if (!Derivar_Llave(LLAVE_HANDSHAKE, LONG_LLAVE, psk, huella))
        return NULL;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PUERTO_ESCUCHA);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return NULL;
    }
    Transporte *t = Transporte_Cifrado(fd, TRANSPORTE_CONECTA, psk);
    if (t == NULL)
        return NULL;
    std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
    Paso_Negociacion paso;
    while ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER || paso == NEGOCIACION_QUIERE_ESCRIBIR)
        g_usleep(2000);
    char area[MAX_RECEPCION];
    if (paso != NEGOCIACION_HECHA || Transporte_Enviar(t, LLAVE_HANDSHAKE, LONG_LLAVE, 2000) < 0 ||
        Transporte_Recibir(t, area, sizeof area, 4000) != LONG_LLAVE || Transporte_Enviar(t, "inunda", 6, 2000) < 0 ||
        Transporte_Recibir(t, area, sizeof area, 4000) <= 0) {
        Transporte_Cerrar(t);
        return NULL;
    }
    return t;
}

static Id_Autor autor;
static std::uint64_t secuencia;

static std::string Linea(const std::string &texto)
{
    auto l = std::make_unique<Linea_Trama>();
    l->autor = autor;
    l->secuencia = ++secuencia;
    l->momento = g_get_real_time();
    g_strlcpy(l->nick, "inunda", sizeof l->nick);
    g_strlcpy(l->texto, texto.c_str(), sizeof l->texto);
    std::vector<std::uint8_t> area(CABECERA_TRAMA + 1024 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA);
    return std::string((const char *)area.data(), Trama_Linea(l.get(), area.data(), area.size()));
}

static std::string Inundacion(const std::string &cual)
{
    std::string bytes;
    std::uint8_t area[64];
    if (cual == "presencia") {
        for (int i = 0; bytes.size() < (256 << 10); i++)
            bytes.append((const char *)area, Trama_Presencia(i % 2, area, sizeof area));
        bytes.append((const char *)area, Trama_Presencia(0, area, sizeof area));
    } else if (cual == "lineas") {
        for (int i = 0; bytes.size() < (256 << 10); i++)
            bytes += Linea("linea corta de la inundacion numero " + std::to_string(i));
    } else {
        for (int i = 0; i < 64; i++)
            bytes += Linea(std::string(4096, 'x'));
    }
    return bytes + Linea("fin");
}

// ---- The window's side ----

struct Latido {
    double ultimo, peor;
};

static gboolean Latir(gpointer datos)
{
    Latido *l = (Latido *)datos;
    double ahora = Ahora();
    l->peor = std::max(l->peor, ahora - l->ultimo);
    l->ultimo = ahora;
    return TRUE;
}

static bool Fin_Mostrado()
{
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(Buffer(), &a, &b);
    char *texto = gtk_text_buffer_get_text(Buffer(), &a, &b, FALSE);
    bool visto = strstr(texto, "<inunda>: fin\n") != NULL;
    g_free(texto);
    return visto;
}

int main(int argc, char **argv)
{
    int rondas = argc > 1 ? atoi(argv[1]) : 3;
    char plantilla[] = "/tmp/parlox-inundado-XXXXXX";
    GtkWidget *ventana = Abrir_Ventana(plantilla, "NOMBRE \"ana\"\nHISTORIAL 0\nDESCUBRIR 0\n");
    if (ventana == NULL)
        return 1;
    if (!is_Escuchando()) {
        fprintf(stderr, "la ventana no escucha en %d\n", PUERTO_ESCUCHA);
        return 1;
    }
    printf("ronda inundacion: iteracion mas larga (ms), hueco mas largo del temporizador de 10 ms (ms), CPU (s), "
           "hasta ver \"fin\" (s)\n");
    for (int r = 0; r < rondas; r++) {
        for (const char *cual : {"presencia", "lineas", "palabra"}) {
            for (int i = 0; i < LONG_AUTOR; i++)
                autor.b[i] = (std::uint8_t)g_random_int();
            secuencia = 0;
            std::string bytes = Inundacion(cual);
            if (r == 0)
                printf("%s: %zu bytes\n", cual, bytes.size());
            std::atomic<Transporte *> enlace{nullptr};
            std::atomic<bool> listo{false}, salir{false}, adelante{false};
            std::thread peer([&] {
                Transporte *t = Enlazar_Con_La_Ventana();
                enlace = t;
                listo = true;
                if (t == NULL)
                    return;
                while (!adelante)
                    g_usleep(1000);
                for (std::size_t hecho = 0; hecho < bytes.size() && !salir;) {
                    std::size_t trozo = std::min(bytes.size() - hecho, (std::size_t)MAX_TEXTO_CIFRADO);
                    if (Transporte_Enviar(t, bytes.data() + hecho, trozo, 100) < 0 &&
                        Transporte_Ultimo_Error() != SOCKET_TIEMPO_AGOTADO)
                        break;
                    hecho += trozo;
                    char area[MAX_RECEPCION];
                    while (Transporte_Recibir(t, area, sizeof area, 0) > 0) {
                    }
                }
                while (!salir) {
                    char area[MAX_RECEPCION];
                    Transporte_Recibir(t, area, sizeof area, 20);
                }
            });
            while (!listo || Get_Lista()->num_peers == 0) {
                gtk_main_iteration_do(FALSE);
                g_usleep(1000);
                if (listo && enlace == nullptr)
                    break;
            }
            if (enlace == nullptr) {
                fprintf(stderr, "el peer no pudo enlazar\n");
                peer.join();
                return 1;
            }
            Drenar();
            gtk_text_buffer_set_text(Buffer(), "", 0);
            Drenar();
            Latido latido = {Ahora(), 0};
            guint fuente = g_timeout_add(10, Latir, &latido);
            double peor = 0, inicio = Ahora(), cpu = Ahora_Cpu();
            adelante = true;
            // Until "fin" shows and the view has laid out and drawn all of it.
            while ((!Fin_Mostrado() || gtk_events_pending()) && Ahora() - inicio < 120) {
                double antes = Ahora();
                gtk_main_iteration_do(!Fin_Mostrado());
                peor = std::max(peor, Ahora() - antes);
            }
            double hasta_fin = Ahora() - inicio;
            cpu = Ahora_Cpu() - cpu;
            g_source_remove(fuente);
            printf("%d %-9s: %7.1f %7.1f %6.2f %6.2f%s (%d lineas)\n", r + 1, cual, peor * 1000, latido.peor * 1000, cpu,
                   hasta_fin, Fin_Mostrado() ? "" : " (no llego)", gtk_text_buffer_get_line_count(Buffer()));
            fflush(stdout);
            salir = true;
            peer.join();
            Transporte_Cerrar(enlace);
            while (Get_Lista()->num_peers > 0 && Ahora() - inicio < 130)
                gtk_main_iteration_do(FALSE);
            Drenar();
        }
    }
    gtk_widget_destroy(ventana);
    std::filesystem::remove_all(plantilla);
    return 0;
}
