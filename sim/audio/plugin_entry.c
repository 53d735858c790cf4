/* The ALSA plugin's entry: ALSA finds _snd_pcm_kt800sim_open (and its
 * version symbol) by name; the cards themselves live in the model library,
 * which the process may already hold, so that plugin and host share one
 * board. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

int kt800sim_pcm_open(snd_pcm_t **pcmp, const char *name, snd_config_t *root, snd_config_t *conf,
                      snd_pcm_stream_t stream, int mode);

SND_PCM_PLUGIN_DEFINE_FUNC(kt800sim)
{
    return kt800sim_pcm_open(pcmp, name, root, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(kt800sim);
