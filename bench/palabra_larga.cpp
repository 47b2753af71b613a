// What lines of one long unbroken word cost the conversation view, beside lines of ordinary words of
// the same length and short lines: 64 lines of each appended through PrintCadena, the view's layout
// and drawing drained after each, on the real main window under a virtual display. Prints the CPU
// and wall time of the whole and the longest main-loop iteration (one append or one pass of the
// toolkit's layout). With a file name after the rounds, a screenshot of the window showing each
// kind is written beside it (NAME-corta.png, NAME-palabras.png, NAME-palabra.png), and one of a
// few lines of each kind together (NAME-mezcla.png), to see how the text looks.
//   bench/correr.sh build-bench/bench/palabra_larga [RONDAS] [CAPTURA]
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comun.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_principal.hpp"

constexpr int LINEAS = 64;
constexpr int LARGO = 4096;



struct Medida {
    double cpu, pared, peor_iteracion;
};


static Medida Medir(const std::string &texto)
{
    gtk_text_buffer_set_text(Buffer(), "", 0);
    Drenar();
    Medida m = {Ahora_Cpu(), Ahora(), 0};
    for (int i = 0; i < LINEAS; i++) {
        double antes = Ahora();
        PrintCadena("peer042", texto.c_str());
        m.peor_iteracion = std::max(m.peor_iteracion, Ahora() - antes);
        Drenar_Midiendo(&m.peor_iteracion);
    }
    m.cpu = Ahora_Cpu() - m.cpu;
    m.pared = Ahora() - m.pared;
    return m;
}

static void Capturar(GtkWidget *ventana, const std::string &ruta)
{
    Drenar();
    g_usleep(200 * 1000);
    Drenar();
    GdkPixbuf *imagen = gdk_pixbuf_get_from_drawable(NULL, ventana->window, NULL, 0, 0, 0, 0,
                                                     ventana->allocation.width, ventana->allocation.height);
    if (imagen == NULL || !gdk_pixbuf_save(imagen, ruta.c_str(), "png", NULL, NULL))
        fprintf(stderr, "no se pudo guardar %s\n", ruta.c_str());
    if (imagen != NULL)
        g_object_unref(imagen);
}

int main(int argc, char **argv)
{
    int rondas = argc > 1 ? atoi(argv[1]) : 3;
    std::string captura = argc > 2 ? argv[2] : "";
    char plantilla[] = "/tmp/parlox-palabra-XXXXXX";
    GtkWidget *ventana = Abrir_Ventana(plantilla);
    if (ventana == NULL)
        return 1;

    std::string palabra(LARGO, 'x'), palabras;
    for (int i = 0; (int)palabras.size() < LARGO; i++)
        palabras += i % 7 == 6 ? "charla " : "hola ";
    palabras.resize(LARGO);
    struct Caso {
        const char *nombre;
        std::string texto;
    } casos[] = {
        {"corta", "hola a todos, esta es una linea de sesenta bytes de charla.."},
        {"palabras", palabras},
        {"palabra", palabra},
    };
    printf("%d lineas de cada, %d rondas: CPU y tiempo del total (s), iteracion mas larga (ms); medianas\n", LINEAS,
           rondas);
    for (const Caso &c : casos) {
        std::vector<double> cpu, pared, peor;
        for (int r = 0; r < rondas; r++) {
            Medida m = Medir(c.texto);
            cpu.push_back(m.cpu);
            pared.push_back(m.pared);
            peor.push_back(m.peor_iteracion * 1000);
        }
        printf("%-9s (%4zu bytes): CPU %.3f s, tiempo %.3f s, iteracion mas larga %.1f ms\n", c.nombre, c.texto.size(),
               Mediana(cpu), Mediana(pared), Mediana(peor));
        if (!captura.empty())
            Capturar(ventana, captura + "-" + c.nombre + ".png");
    }
    // The kinds side by side, each line's start in sight: a long word among ordinary lines.
    if (!captura.empty()) {
        gtk_text_buffer_set_text(Buffer(), "", 0);
        PrintCadena("ana", casos[0].texto.c_str());
        PrintCadena("peer042", palabra.substr(0, 300).c_str());
        PrintCadena("luis", palabras.substr(0, 300).c_str());
        PrintCadena("ana", ("mira: " + palabra.substr(0, 300) + " fin").c_str());
        PrintCadena("luis", "vale");
        Capturar(ventana, captura + "-mezcla.png");
    }
    gtk_widget_destroy(ventana);
    std::filesystem::remove_all(plantilla);
    return 0;
}
