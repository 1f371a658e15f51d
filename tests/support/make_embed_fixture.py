#!/usr/bin/python3
"""Builds the local embedding model fixtures (no real model is ever fetched).

Writes into OUT_DIR:
  spm.model        a SentencePiece Unigram model trained here (nmt_nfkc normalisation);
  tokenizer.json   that model converted to the tokenizer description the application reads
                   (ids laid out as the real multilingual export: <s> <pad> </s> <unk> first);
  model.onnx       a seeded random encoder of the real shape (12 layers, hidden 384, FFN 1536,
                   12 heads) with int8 weights run through MatMulInteger, as the real export;
  model_float.onnx the same encoder with float weights;
  rows.onnx        a "row table" model: the hidden state of token id i is the unit vector e_(i mod 384),
                   so a text's embedding is known exactly from its token ids.

Usage: make_embed_fixture.py OUT_DIR [--vocab N]   (N: rows of the embedding table; default
the tokenizer's vocabulary; 250037 gives the real model's size)
"""
import argparse
import base64
import json
import os
import random
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as model_pb2

DIM, FFN, HEADS, LAYERS, MAX_POS = 384, 1536, 12, 12, 514
OPSET = 17

WORDS = {
    "en": "the meeting about the contract price was moved to friday please send the invoice and the "
          "delivery schedule before the deadline we agreed on a discount for the next order",
    "ru": "встреча по договору перенесена на пятницу пришлите счёт и график поставки до срока "
          "мы договорились о скидке на следующий заказ ёлка йогурт подъезд объявление",
    "de": "das treffen über den vertragspreis wurde auf freitag verschoben bitte senden sie die rechnung",
    "el": "η συνάντηση για την τιμή του συμβολαίου μεταφέρθηκε την παρασκευή",
    "fr": "la réunion sur le prix du contrat a été déplacée à vendredi envoyez la facture",
}


def corpus_lines(seed=7, n=3000):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        lang = rnd.choice(list(WORDS))
        words = WORDS[lang].split()
        k = rnd.randint(3, 12)
        line = " ".join(rnd.choice(words) for _ in range(k))
        if i % 5 == 0:
            line = line.capitalize()
        if i % 7 == 0:
            line += " " + str(rnd.randint(0, 99999))
        if i % 11 == 0:
            line += rnd.choice([" !", "?", ".", ",", " :)", " - ok", " 😀"])
        lines.append(line)
    return lines


def train_spm(out_dir):
    with tempfile.TemporaryDirectory() as tmp:
        txt = os.path.join(tmp, "corpus.txt")
        with open(txt, "w", encoding="utf-8") as f:
            f.write("\n".join(corpus_lines()) + "\n")
        prefix = os.path.join(out_dir, "spm")
        spm.SentencePieceTrainer.train(
            input=txt, model_prefix=prefix, model_type="unigram", vocab_size=600, hard_vocab_limit=False,
            character_coverage=1.0, normalization_rule_name="nmt_nfkc", seed_sentencepiece_size=20000,
            num_threads=1, minloglevel=2)
        os.remove(prefix + ".vocab")
    return os.path.join(out_dir, "spm.model")


def convert(model_path):
    """SentencePiece model -> tokenizer description, ids shifted as the multilingual export."""
    m = model_pb2.ModelProto()
    with open(model_path, "rb") as f:
        m.ParseFromString(f.read())
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    for p in m.pieces[3:]:  # SentencePiece's own <unk> <s> </s> come first
        vocab.append([p.piece, float(p.score)])
    vocab.append(["<mask>", 0.0])
    charsmap = base64.b64encode(m.normalizer_spec.precompiled_charsmap).decode("ascii")
    specials = [("<s>", 0), ("<pad>", 1), ("</s>", 2), ("<unk>", 3), ("<mask>", len(vocab) - 1)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": c, "single_word": False, "lstrip": c == "<mask>", "rstrip": False,
             "normalized": False, "special": True} for c, i in specials],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
            {"type": "Strip", "strip_left": True, "strip_right": True},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {
                "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]},
            },
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


class Graph:
    def __init__(self, rng, quant):
        self.rng, self.quant = rng, quant
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, arr, base="c"):
        nm = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(arr), nm))
        return nm

    def op(self, kind, inputs, n_out=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def dense(self, x, n_in, n_out):
        w = (self.rng.standard_normal((n_in, n_out)) * (1.0 / np.sqrt(n_in))).astype(np.float32)
        b = (self.rng.standard_normal(n_out) * 0.02).astype(np.float32)
        if not self.quant:
            y = self.op("MatMul", [x, self.const(w, "w")])
        else:
            # As the dynamic int8 export: activations quantised per call, weights stored as int8.
            scale = float(np.abs(w).max() / 127.0)
            wq = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], n_out=3)
            mm = self.op("MatMulInteger", [xq, self.const(wq, "wq"), xz, self.const(np.int8(0), "wz")])
            f = self.op("Cast", [mm], to=TensorProto.FLOAT)
            s = self.op("Mul", [xs, self.const(np.float32(scale), "ws")])
            y = self.op("Mul", [f, s])
        return self.op("Add", [y, self.const(b, "b")])

    def layer_norm(self, x):
        g = np.ones(DIM, np.float32)
        b = np.zeros(DIM, np.float32)
        return self.op("LayerNormalization", [x, self.const(g, "ln_g"), self.const(b, "ln_b")], axis=-1,
                       epsilon=1e-12)

    def gelu(self, x):
        e = self.op("Erf", [self.op("Div", [x, self.const(np.float32(np.sqrt(2.0)))])])
        one = self.op("Add", [e, self.const(np.float32(1.0))])
        return self.op("Mul", [self.op("Mul", [x, one]), self.const(np.float32(0.5))])

    def heads(self, x):  # [B,S,384] -> [B,12,S,32]
        r = self.op("Reshape", [x, self.const(np.array([0, 0, HEADS, DIM // HEADS], np.int64))])
        return self.op("Transpose", [r], perm=[0, 2, 1, 3])


def encoder(vocab_rows, seed, quant):
    rng = np.random.default_rng(seed)
    g = Graph(rng, quant)
    table = (rng.standard_normal((vocab_rows, DIM)) * 0.5).astype(np.float32)
    if quant:
        scale = float(np.abs(table).max() / 127.0)
        tq = np.clip(np.round(table / scale), -127, 127).astype(np.int8)
        rows = g.op("Gather", [g.const(tq, "word_q"), "input_ids"], axis=0)
        word = g.op("DequantizeLinear", [rows, g.const(np.float32(scale), "word_s"), g.const(np.int8(0), "word_z")])
    else:
        word = g.op("Gather", [g.const(table, "word"), "input_ids"], axis=0)
    pos_table = (rng.standard_normal((MAX_POS, DIM)) * 0.1).astype(np.float32)
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), g.const(np.array(1, np.int64))], axis=0)
    positions = g.op("Range", [g.const(np.array(2, np.int64)), g.op("Add", [seq, g.const(np.array(2, np.int64))]),
                               g.const(np.array(1, np.int64))])
    pos = g.op("Gather", [g.const(pos_table, "pos"), positions], axis=0)
    tt_table = (rng.standard_normal((1, DIM)) * 0.1).astype(np.float32)
    tt = g.op("Gather", [g.const(tt_table, "type"), "token_type_ids"], axis=0)
    x = g.layer_norm(g.op("Add", [g.op("Add", [word, pos]), tt]))

    m = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    m = g.op("Unsqueeze", [m, g.const(np.array([1, 2], np.int64))])
    bias = g.op("Mul", [g.op("Sub", [g.const(np.float32(1.0)), m]), g.const(np.float32(-10000.0))])
    scale = g.const(np.float32(1.0 / np.sqrt(DIM // HEADS)))
    for _ in range(LAYERS):
        q = g.heads(g.dense(x, DIM, DIM))
        k = g.heads(g.dense(x, DIM, DIM))
        v = g.heads(g.dense(x, DIM, DIM))
        kt = g.op("Transpose", [k], perm=[0, 1, 3, 2])
        s = g.op("Add", [g.op("Mul", [g.op("MatMul", [q, kt]), scale]), bias])
        p = g.op("Softmax", [s], axis=-1)
        ctx = g.op("Transpose", [g.op("MatMul", [p, v])], perm=[0, 2, 1, 3])
        ctx = g.op("Reshape", [ctx, g.const(np.array([0, 0, DIM], np.int64))])
        x = g.layer_norm(g.op("Add", [g.dense(ctx, DIM, DIM), x]))
        h = g.dense(g.gelu(g.dense(x, DIM, FFN)), FFN, DIM)
        x = g.layer_norm(g.op("Add", [h, x]))
    g.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    return finish(g, ["input_ids", "attention_mask", "token_type_ids"])


def row_table(vocab_rows):
    g = Graph(None, False)
    table = np.zeros((vocab_rows, DIM), np.float32)
    table[np.arange(vocab_rows), np.arange(vocab_rows) % DIM] = 1.0
    g.nodes.append(helper.make_node("Gather", [g.const(table, "rows"), "input_ids"], ["last_hidden_state"], axis=0))
    return finish(g, ["input_ids", "attention_mask"])


def finish(g, inputs):
    ins = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in inputs]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", DIM])
    graph = helper.make_graph(g.nodes, "encoder", ins, [out], initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--vocab", type=int, default=0)
    ap.add_argument("--only", choices=["all", "tokenizer", "int8"], default="all")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    tok = convert(train_spm(a.out))
    with open(os.path.join(a.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    if a.only == "tokenizer":
        return
    rows = a.vocab or len(tok["model"]["vocab"])
    onnx.save(encoder(rows, 1234, True), os.path.join(a.out, "model.onnx"))
    if a.only == "int8":
        return
    onnx.save(encoder(rows, 1234, False), os.path.join(a.out, "model_float.onnx"))
    onnx.save(row_table(rows), os.path.join(a.out, "rows.onnx"))


if __name__ == "__main__":
    sys.exit(main())
