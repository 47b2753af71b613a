// What the window "Transferencias" costs the main loop, on the real main window under a virtual
// display: opening it over N rows, N rows added while it is open, and N rows each updated ten times
// a second (as the room's side may) for a few seconds with the window drawing them. Prints the time
// of each part, the CPU an update takes, and the longest main-loop iteration (one call or one pass
// of the toolkit's layout and drawing). With a file name after the rows, a screenshot of the
// window with a few rows in every state is written there.
//   bench/correr.sh build-bench/bench/bench_transferencias [FILAS...] [--captura FICHERO.png]
#include <gtk/gtk.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comun.hpp"
#include "ventana_transferencias.hpp"




static Fila_Transferencia Fila(int i, Estado_Transferencia estado)
{
    Fila_Transferencia f = {};
    memcpy(f.id, &i, sizeof i);
    f.id[15] = 0xAB;
    g_snprintf(f.nombre, sizeof f.nombre, "archivo-%04d.iso", i);
    g_strlcpy(f.remitente, "peer042", sizeof f.remitente);
    f.tamanho = 700ULL * 1024 * 1024;
    f.estado = estado;
    g_strlcpy(f.carpeta, "/home/ana/Descargas/peer042", sizeof f.carpeta);
    return f;
}

static void Quitar_Todas(int n)
{
    for (int i = 0; i < n; i++) {
        Fila_Transferencia f = Fila(i, TRANSFERENCIA_EN_CURSO);
        Transferencias_Quitar(f.id);
    }
}

static void Medir(int n)
{
    // Opening over n rows put while it was closed.
    for (int i = 0; i < n; i++) {
        Fila_Transferencia f = Fila(i, TRANSFERENCIA_OFRECIDA);
        Transferencias_Poner(&f);
    }
    Drenar();
    double peor_abrir = 0, antes = Ahora();
    Mostrar_Transferencias();
    peor_abrir = Ahora() - antes;
    Drenar_Midiendo(&peor_abrir);
    double abrir = Ahora() - antes;

    // n rows added while it is open, one main-loop pass after each.
    gtk_widget_destroy(ventana_transferencias);
    Quitar_Todas(n);
    Mostrar_Transferencias();
    Drenar();
    double peor_anhadir = 0;
    antes = Ahora();
    for (int i = 0; i < n; i++) {
        Fila_Transferencia f = Fila(i, TRANSFERENCIA_OFRECIDA);
        double t = Ahora();
        Transferencias_Poner(&f);
        peor_anhadir = std::max(peor_anhadir, Ahora() - t);
        Drenar_Midiendo(&peor_anhadir);
    }
    double anhadir = Ahora() - antes;

    // Every row ten times a second for three seconds, each round drawn before the next.
    constexpr int RONDAS = 30;
    double peor_ronda = 0, cpu_poner = 0, cpu_total = Ahora_Cpu();
    antes = Ahora();
    for (int r = 1; r <= RONDAS; r++) {
        double inicio_ronda = Ahora();
        for (int i = 0; i < n; i++) {
            Fila_Transferencia f = Fila(i, TRANSFERENCIA_EN_CURSO);
            f.hechos = f.tamanho * r / RONDAS;
            f.bytes_por_segundo = 11.5 * 1024 * 1024 + i * 1000 + r;
            double c = Ahora_Cpu();
            Transferencias_Poner(&f);
            cpu_poner += Ahora_Cpu() - c;
        }
        peor_ronda = std::max(peor_ronda, Ahora() - inicio_ronda);
        Drenar_Midiendo(&peor_ronda);
        double falta = inicio_ronda + 0.1 - Ahora();
        if (falta > 0)
            g_usleep((gulong)(falta * 1e6));
    }
    double pared = Ahora() - antes;
    cpu_total = Ahora_Cpu() - cpu_total;
    printf("%5d filas: abrir %.0f ms (iteracion mas larga %.0f ms); anhadir una a una %.0f ms (%.1f ms la mas "
           "larga); %d actualizaciones/s: %.1f us de CPU cada una, CPU %.0f %% de %.1f s, iteracion mas larga %.0f ms\n",
           n, abrir * 1000, peor_abrir * 1000, anhadir * 1000, peor_anhadir * 1000, n * 10,
           cpu_poner / (n * RONDAS) * 1e6, cpu_total / pared * 100, pared, peor_ronda * 1000);
    fflush(stdout);
    gtk_widget_destroy(ventana_transferencias);
    Quitar_Todas(n);
    Drenar();
}

static void Capturar(const std::string &ruta)
{
    const Estado_Transferencia estados[] = {TRANSFERENCIA_OFRECIDA, TRANSFERENCIA_EN_CURSO, TRANSFERENCIA_PAUSADA,
                                            TRANSFERENCIA_TERMINADA, TRANSFERENCIA_PROPIA};
    for (int i = 0; i < 5; i++) {
        Fila_Transferencia f = Fila(i, estados[i]);
        f.hechos = f.tamanho * i / 5;
        f.bytes_por_segundo = i == 1 ? 11.5 * 1024 * 1024 : 0;
        if (i == 3)
            g_strlcpy(f.detalle, "Guardado en /home/ana/Descargas/peer042", sizeof f.detalle);
        Transferencias_Poner(&f);
    }
    Mostrar_Transferencias();
    Drenar();
    g_usleep(300 * 1000);
    Drenar();
    GtkWidget *v = ventana_transferencias;
    GdkPixbuf *imagen = gdk_pixbuf_get_from_drawable(NULL, v->window, NULL, 0, 0, 0, 0, v->allocation.width,
                                                     v->allocation.height);
    if (imagen == NULL || !gdk_pixbuf_save(imagen, ruta.c_str(), "png", NULL, NULL))
        fprintf(stderr, "no se pudo guardar %s\n", ruta.c_str());
    if (imagen != NULL)
        g_object_unref(imagen);
    gtk_widget_destroy(v);
    Quitar_Todas(5);
}

int main(int argc, char **argv)
{
    std::vector<int> filas;
    std::string captura;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--captura") == 0 && i + 1 < argc)
            captura = argv[++i];
        else
            filas.push_back(atoi(argv[i]));
    }
    if (filas.empty())
        filas = {10, 100, 500};
    char plantilla[] = "/tmp/parlox-transferencias-XXXXXX";
    if (Abrir_Ventana(plantilla) == NULL)
        return 1;
    for (int n : filas)
        Medir(n);
    if (!captura.empty())
        Capturar(captura);
    std::filesystem::remove_all(plantilla);
    return 0;
}
