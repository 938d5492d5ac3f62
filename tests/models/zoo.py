"""Real models in small random configurations, shared by the model suite and
``benchmarks/models.py``.

Each entry builds a torchvision, transformers or diffusers model (or a plain
PyTorch one) from a configuration small enough for a CPU test, with a fixed
seed and no weights from anywhere, and says how to feed it, how to read its
main output and how to train it one step.  Dropout and stochastic depth are
off, so that a training step is deterministic and compiled runs can be
compared with eager ones.

Entries:

* ``inputs(size)``: keyword arguments of one call; ``size`` is the batch size
  or sequence length named by ``dynamic`` ("batch" or "sequence"), and
  ``sizes`` are the three values the changing-shape checks go through.
* ``output(result)``: the tensor compared between runs.
* ``loss(result, inputs)``: the scalar a training step minimises.
* ``decode``: for generative models, ``decode(model, steps)`` runs a prompt
  and then ``steps`` one-token calls through the model's key/value cache,
  feeding fixed tokens (so that a near tie in an argmax cannot make two runs
  diverge), and returns the logits of every call.
"""

import dataclasses
import os
from typing import Callable, Optional

# Nothing here may reach for a hub: configurations are built in code.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch
import torch.nn.functional as F

VOCAB = 128
CLASSES = 10


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str
    family: str
    build: Callable[[], torch.nn.Module]
    inputs: Callable[[int], dict]
    output: Callable
    loss: Callable
    dynamic: str
    sizes: tuple
    decode: Optional[Callable] = None

    @property
    def size(self):
        """The size of the fixed-shape checks."""
        return self.sizes[0]

    def make(self, seed=0):
        """The model, initialised from ``seed``, in training mode."""
        torch.manual_seed(seed)
        return self.build().train()


def _generator(seed):
    return torch.Generator().manual_seed(seed)


# -- vision ---------------------------------------------------------------


def _images(channels=3, height=32, width=32, seed=1):
    def inputs(batch):
        g = _generator(seed + batch)
        return {"x": torch.randn(batch, channels, height, width, generator=g)}

    return inputs


def _classification_loss(result, inputs):
    batch = result.shape[0]
    target = torch.arange(batch) % result.shape[-1]
    return F.cross_entropy(result.float(), target)


def _resnet18():
    from torchvision.models.resnet import BasicBlock, ResNet

    # ResNet-18 with one basic block per stage instead of two: the stem, the
    # max pooling, and every stage's stride and width with its downsampling
    # shortcut; a stage's second block repeats its first.
    return ResNet(BasicBlock, [1, 1, 1, 1], num_classes=CLASSES)


def _mobilenet_v3_small():
    from functools import partial

    from torchvision.models.mobilenetv3 import InvertedResidualConfig, MobileNetV3

    # MobileNetV3-small's first five inverted residual blocks: with and
    # without expansion and squeeze-excitation, ReLU and hardswish, 3x3 and
    # 5x5 depthwise convolutions, stride 1 and 2, with and without the
    # residual connection.  Its later blocks repeat these.
    block = partial(InvertedResidualConfig, width_mult=1.0)
    setting = [
        block(16, 3, 16, 16, True, "RE", 2, 1),
        block(16, 3, 72, 24, False, "RE", 2, 1),
        block(24, 3, 88, 24, False, "RE", 1, 1),
        block(24, 5, 96, 40, True, "HS", 2, 1),
        block(40, 5, 240, 40, True, "HS", 1, 1),
    ]
    return MobileNetV3(setting, last_channel=1024, num_classes=CLASSES, dropout=0.0)


def _convnext_tiny():
    # ConvNeXt-tiny's first two stages, one block each, with the
    # downsampling between them, and 64 channels in the first stage
    # (LayerNorm2d after the stem at 64 channels is a shape that has shown
    # faults under bf16 autocast).  The later stages add no kind of layer.
    from torchvision.models.convnext import CNBlockConfig, ConvNeXt

    setting = [CNBlockConfig(64, 128, 1), CNBlockConfig(128, None, 1)]
    return ConvNeXt(setting, stochastic_depth_prob=0.0, num_classes=CLASSES)


def _vit():
    from torchvision.models.vision_transformer import VisionTransformer

    # One encoder layer: further layers would repeat it.
    return VisionTransformer(
        image_size=32, patch_size=8, num_layers=1, num_heads=2, hidden_dim=64, mlp_dim=128, num_classes=CLASSES
    )


# -- transformers ----------------------------------------------------------


def _tokens(batch, length, seed):
    return torch.randint(0, VOCAB, (batch, length), generator=_generator(seed))


def _text_inputs(batch=2, labels="tokens", seed=2):
    """Inputs of one call at sequence length ``length``: ids, a mask with some
    padding in the last row, and labels for the model's own loss."""

    def inputs(length):
        ids = _tokens(batch, length, seed + length)
        mask = torch.ones(batch, length, dtype=torch.long)
        mask[-1, : length // 4] = 0
        kwargs = {"input_ids": ids, "attention_mask": mask}
        if labels == "tokens":
            kwargs["labels"] = ids
        elif labels == "classes":
            kwargs["labels"] = torch.arange(batch) % 2
        return kwargs

    return inputs


def _seq2seq_inputs(batch=2, seed=3):
    def inputs(length):
        return {
            "input_ids": _tokens(batch, length, seed + length),
            "labels": _tokens(batch, max(length // 2, 2), seed + 100 + length),
        }

    return inputs


def _logits(result):
    return result.logits


def _own_loss(result, inputs):
    return result.loss


def _bert():
    from transformers import BertConfig, BertForSequenceClassification

    config = BertConfig(
        vocab_size=VOCAB,
        hidden_size=64,
        num_hidden_layers=1,
        num_attention_heads=4,
        intermediate_size=128,
        max_position_embeddings=64,
        hidden_dropout_prob=0.0,
        attention_probs_dropout_prob=0.0,
        num_labels=2,
    )
    return BertForSequenceClassification(config)


def _gpt2():
    from transformers import GPT2Config, GPT2LMHeadModel

    config = GPT2Config(
        vocab_size=VOCAB,
        n_positions=64,
        n_embd=64,
        n_layer=1,
        n_head=4,
        resid_pdrop=0.0,
        embd_pdrop=0.0,
        attn_pdrop=0.0,
    )
    return GPT2LMHeadModel(config)


def _llama():
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=VOCAB,
        hidden_size=64,
        intermediate_size=128,
        num_hidden_layers=1,
        num_attention_heads=4,
        num_key_value_heads=2,
        max_position_embeddings=64,
    )
    return LlamaForCausalLM(config)


def _t5():
    from transformers import T5Config, T5ForConditionalGeneration

    # One encoder and one decoder layer: the relative position bias (in the
    # first layer of each), self-attention, the decoder's cross-attention and
    # the key/value caches of both; further layers would repeat them.
    config = T5Config(
        vocab_size=VOCAB,
        d_model=64,
        d_kv=16,
        d_ff=128,
        num_layers=1,
        num_decoder_layers=1,
        num_heads=4,
        dropout_rate=0.0,
        decoder_start_token_id=0,
        pad_token_id=0,
    )
    return T5ForConditionalGeneration(config)


def _decode_causal(model, steps, batch=2, prompt=6, seed=4):
    from transformers import DynamicCache

    ids = _tokens(batch, prompt + steps, seed)
    cache = DynamicCache()
    logits = []
    result = model(input_ids=ids[:, :prompt], past_key_values=cache, use_cache=True)
    logits.append(result.logits)
    for step in range(prompt, prompt + steps):
        result = model(input_ids=ids[:, step : step + 1], past_key_values=result.past_key_values, use_cache=True)
        logits.append(result.logits)
    return logits


def _decode_seq2seq(model, steps, batch=2, prompt=8, seed=5):
    from transformers import DynamicCache, EncoderDecoderCache

    source = _tokens(batch, prompt, seed)
    target = _tokens(batch, steps + 1, seed + 1)
    encoder_outputs = model.get_encoder()(input_ids=source)
    cache = EncoderDecoderCache(DynamicCache(), DynamicCache())
    logits = []
    for step in range(steps + 1):
        result = model(
            encoder_outputs=encoder_outputs,
            decoder_input_ids=target[:, step : step + 1],
            past_key_values=cache,
            use_cache=True,
        )
        cache = result.past_key_values
        logits.append(result.logits)
    return logits


# -- diffusers ----------------------------------------------------------------


def _unet():
    from diffusers import UNet2DConditionModel

    # Cross-attention in the lower down block: GroupNorm, a 1x1 proj_in
    # convolution, then permute/reshape and LayerNorm, as in the full-size
    # model.  Downsampling, upsampling and skip connections as there, with as
    # few ResNet blocks as they take (nearly all of this model's checks' time
    # goes to compiles, which grow with every block and every distinct
    # shape): no middle block, no ResNet block ahead of the first
    # downsampling, and one width throughout, so that the blocks at one
    # resolution share their kernels.
    return UNet2DConditionModel(
        sample_size=16,
        in_channels=4,
        out_channels=4,
        block_out_channels=(32, 32),
        layers_per_block=(0, 1),
        down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
        mid_block_type=None,
        up_block_types=("UpBlock2D", "UpBlock2D"),
        cross_attention_dim=32,
        attention_head_dim=8,
        norm_num_groups=16,
    )


def _unet_inputs(seed=6):
    def inputs(batch):
        g = _generator(seed + batch)
        return {
            "sample": torch.randn(batch, 4, 16, 16, generator=g),
            "timestep": torch.tensor(10),
            "encoder_hidden_states": torch.randn(batch, 8, 32, generator=g),
            "return_dict": False,
        }

    return inputs


def _first(result):
    return result[0]


def _regression_loss(result, inputs):
    """Mean squared distance from a fixed target of the output's shape."""
    output = result[0] if isinstance(result, tuple) else result
    target = torch.linspace(-1, 1, output.numel()).reshape(output.shape)
    return F.mse_loss(output.float(), target)


def _vae():
    from diffusers import AutoencoderKL

    # Encoder and decoder at one resolution, each with its middle block
    # (ResNet blocks around a GroupNorm self-attention), and the latent
    # distribution between them: the kinds of layer of the full-size model
    # but its down- and upsampling (which the UNet has), with no more ResNet
    # blocks than the middle blocks and the decoder's up block must have
    # (compiles, which take nearly all of this model's checks' time, grow
    # with every block).
    return AutoencoderKL(
        in_channels=3,
        out_channels=3,
        down_block_types=("DownEncoderBlock2D",),
        up_block_types=("UpDecoderBlock2D",),
        block_out_channels=(32,),
        layers_per_block=0,
        latent_channels=4,
        norm_num_groups=16,
        sample_size=32,
    )


def _vae_inputs(seed=7):
    def inputs(batch):
        g = _generator(seed + batch)
        return {"sample": torch.randn(batch, 3, 32, 32, generator=g), "return_dict": False}

    return inputs


# -- plain PyTorch ------------------------------------------------------------


class ConvBNNet(torch.nn.Module):
    """conv-BN-ReLU twice, global pooling and a linear head."""

    def __init__(self, channels=32, classes=CLASSES):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, channels, 3, padding=1),
            torch.nn.BatchNorm2d(channels),
            torch.nn.ReLU(),
            torch.nn.Conv2d(channels, channels, 3, padding=1),
            torch.nn.BatchNorm2d(channels),
            torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1),
        )
        self.head = torch.nn.Linear(channels, classes)

    def forward(self, x):
        return self.head(self.features(x).flatten(1))


class BatchNormNet(torch.nn.Module):
    """Linear layers with BatchNorm1d between them."""

    def __init__(self, features=64, hidden=128, classes=CLASSES):
        super().__init__()
        self.layers = torch.nn.Sequential(
            torch.nn.Linear(features, hidden),
            torch.nn.BatchNorm1d(hidden),
            torch.nn.ReLU(),
            torch.nn.Linear(hidden, hidden),
            torch.nn.BatchNorm1d(hidden),
            torch.nn.ReLU(),
            torch.nn.Linear(hidden, classes),
        )

    def forward(self, x):
        return self.layers(x)


class EncoderClassifier(torch.nn.Module):
    """A two-layer ``nn.TransformerEncoder`` with a mean-pooled linear head."""

    def __init__(self, d_model=64, heads=4, layers=2, classes=CLASSES):
        super().__init__()
        layer = torch.nn.TransformerEncoderLayer(d_model, heads, dim_feedforward=128, dropout=0.0, batch_first=True)
        self.encoder = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)
        self.head = torch.nn.Linear(d_model, classes)

    def forward(self, x):
        return self.head(self.encoder(x).mean(1))


def _features(width, seed=8):
    def inputs(batch):
        return {"x": torch.randn(batch, width, generator=_generator(seed + batch))}

    return inputs


def _sequence_features(batch=4, width=64, seed=9):
    def inputs(length):
        return {"x": torch.randn(batch, length, width, generator=_generator(seed + length))}

    return inputs


def _identity(result):
    return result


MODELS = {
    entry.name: entry
    for entry in (
        Entry("resnet18", "vision", _resnet18, _images(), _identity, _classification_loss, "batch", (4, 6, 8)),
        Entry(
            "mobilenet_v3_small",
            "vision",
            _mobilenet_v3_small,
            _images(),
            _identity,
            _classification_loss,
            "batch",
            (4, 6, 8),
        ),
        Entry("convnext_tiny", "vision", _convnext_tiny, _images(), _identity, _classification_loss, "batch", (2, 3, 4)),
        Entry("vit", "vision", _vit, _images(), _identity, _classification_loss, "batch", (2, 3, 4)),
        Entry("bert", "text", _bert, _text_inputs(labels="classes"), _logits, _own_loss, "sequence", (8, 12, 20)),
        Entry("gpt2", "text", _gpt2, _text_inputs(), _logits, _own_loss, "sequence", (8, 12, 20), _decode_causal),
        Entry("llama", "text", _llama, _text_inputs(), _logits, _own_loss, "sequence", (8, 12, 20), _decode_causal),
        Entry("t5", "text", _t5, _seq2seq_inputs(), _logits, _own_loss, "sequence", (8, 12, 20), _decode_seq2seq),
        Entry("unet", "diffusers", _unet, _unet_inputs(), _first, _regression_loss, "batch", (2, 3, 4)),
        Entry("autoencoder_kl", "diffusers", _vae, _vae_inputs(), _first, _regression_loss, "batch", (2, 3, 4)),
        Entry("conv_bn_net", "plain", ConvBNNet, _images(), _identity, _classification_loss, "batch", (16, 24, 32)),
        Entry("batchnorm_net", "plain", BatchNormNet, _features(64), _identity, _classification_loss, "batch", (32, 48, 64)),
        Entry(
            "transformer_encoder",
            "plain",
            EncoderClassifier,
            _sequence_features(),
            _identity,
            _classification_loss,
            "sequence",
            (16, 24, 32),
        ),
    )
}


def family(name):
    """The entries of one family, in table order."""
    return [entry for entry in MODELS.values() if entry.family == name]
