"""Options of the real-model suite (see ``tests/models/test_models.py``)."""


def pytest_addoption(parser):
    parser.addoption(
        "--model-family",
        default=None,
        help="check only the models of this family of tests/models/zoo.py (vision, text, diffusers, plain)",
    )
    parser.addoption(
        "--model",
        default=None,
        help="check only this model of tests/models/zoo.py (a key of zoo.MODELS)",
    )
